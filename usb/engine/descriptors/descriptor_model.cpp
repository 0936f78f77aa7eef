/*
 * Models a selected USB configuration as a tree of configuration, interfaces and endpoints. The
 * tree is built from the pipe and interface records of a select-configuration request, refined
 * with the device's own descriptor bytes, and written back into request records together with
 * handles. The usual order is create, then updateFrom, then applyTo, because applyTo copies out
 * whatever the earlier steps left in the objects. Parents hold children by shared pointer and
 * children refer back by weak pointer, so an endpoint can look up the bus speed without keeping
 * its configuration alive. The model can also be turned into interface records, descriptor bytes
 * or log text.
 */
#include "usb/engine/descriptors/descriptor_model.h"

#include <atomic>
#include <ios>
#include <sstream>

namespace tilo {

namespace {

// One counter serves configurations, interfaces and endpoints, so a handle value is not repeated
// between the three kinds.
std::atomic<std::uint64_t> g_handles{0};

constexpr std::uint32_t kPipeControl = 0;
constexpr std::uint32_t kPipeIsochronous = 1;
constexpr std::uint32_t kPipeBulk = 2;
constexpr std::uint32_t kPipeInterrupt = 3;

// Limits for pipes whose request left the transfer size open; adjustMaximumTransferSize picks one
// by pipe type and, for isochronous pipes, by speed.
constexpr std::uint32_t kDefaultControlTransfer = 4096;
constexpr std::uint32_t kOtherControlTransfer = 0x10000;
constexpr std::uint32_t kIsoHighSpeedTransfer = 1024;
constexpr std::uint32_t kIsoOtherTransfer = 256;
constexpr std::uint32_t kBulkTransfer = 0x344000;
constexpr std::uint32_t kInterruptTransfer = 0x400000;

constexpr std::size_t kModelReserve = 128;

// Both 0 and all ones count as "no size given"; any other value is kept as an explicit choice.
bool isDefaultTransferSize(std::uint32_t size) { return size == 0 || size == 0xFFFFFFFFu; }

const char* pipeTypeName(std::uint32_t type) {
  // Indexed by pipe type, so the order must follow the kPipe constants: type 2 gives "BULK", and
  // type 4 falls outside the table and gives "INVALID".
  static const char* const names[] = {"CONTROL", "ISOC", "BULK", "INT"};
  return type <= 3 ? names[type] : "INVALID";
}

// The endpoint descriptors of one interface (class-specific descriptors in
// between are passed over); the walk ends at the next interface descriptor,
// so another interface's endpoints are never taken.
template <typename Visit>
void forEachEndpoint(DescriptorBytes iface, Visit visit) {
  for (DescriptorBytes cur = first_endpoint(iface); !cur.empty(); cur = next_endpoint(cur)) {
    if (is_interface(cur)) return;
    // Descriptors of other kinds are skipped without calling the visitor, which ends the walk
    // early by returning false.
    if (is_endpoint(cur) && !visit(cur)) return;
  }
}

}  // namespace

// fetch_add returns the value before the addition, so the first handle is 1 and 0 stays free to
// mean "none". Being atomic, it lets threads draw handles at the same time without getting the
// same one.
std::uint64_t nextDescriptorHandle() { return g_handles.fetch_add(1) + 1; }

// ---- EndpointDescr

EndpointDescr::EndpointDescr(const std::shared_ptr<InterfaceDescr>& owner, unsigned position,
                             const UsbdPipeInformation& pipe)
    : iface(owner),
      index(position),
      handle(nextDescriptorHandle()),
      maximumPacketSize(pipe.MaximumPacketSize()),
      maximumTransferSize(pipe.MaximumTransferSize()),
      endpointAddress(pipe.EndpointAddress()),
      interval(pipe.Interval()),
      pipeType(pipe.PipeType()),
      changeMaxPacket((pipe.PipeFlags() & 1) != 0),
      defaultTransferSize(isDefaultTransferSize(pipe.MaximumTransferSize())) {
  // Not forced, so an explicit size from the pipe record survives. The isochronous case reads the
  // speed through the owner, so the owner must already be linked to its configuration here.
  adjustMaximumTransferSize(false);
}

EndpointDescr::Ptr EndpointDescr::create(const std::shared_ptr<InterfaceDescr>& iface,
                                         unsigned index, const UsbdPipeInformation& pipe) {
  return Ptr(new EndpointDescr(iface, index, pipe));
}

// Gives 0, the value of USB_SPEED_UNKNOWN, when the interface or its configuration no longer
// exists.
int EndpointDescr::ownerSpeed() const {
  const auto owner = iface.lock();
  if (!owner) return 0;
  const auto config = owner->config.lock();
  return config ? config->speed : 0;
}

// Without force, only an open size (0 or all ones) is replaced. With force, the size is recomputed
// from the current pipe type, which updateFrom needs after the type may have changed.
void EndpointDescr::adjustMaximumTransferSize(bool force) {
  if (!force && !isDefaultTransferSize(maximumTransferSize)) return;
  switch (pipeType) {
    case kPipeControl:
      maximumTransferSize =
          get_endpoint_num(endpointAddress) == 0 ? kDefaultControlTransfer : kOtherControlTransfer;
      break;
    case kPipeIsochronous: {
      const auto owner = iface.lock();
      const auto config = owner ? owner->config.lock() : nullptr;
      // Without a configuration the speed can't be known, so the size stays as it was.
      if (!config) break;
      maximumTransferSize =
          config->speed == USB_SPEED_HIGH ? kIsoHighSpeedTransfer : kIsoOtherTransfer;
      break;
    }
    case kPipeBulk:
      maximumTransferSize = kBulkTransfer;
      break;
    case kPipeInterrupt:
      maximumTransferSize = kInterruptTransfer;
      break;
    default:
      break;
  }
}

// Takes address, interval and type from the device's descriptor and derives the sizes again. The
// pipe type must be stored before the transfer size is recomputed, since the size depends on it.
void EndpointDescr::updateFrom(usb_endpoint_descriptor desc) {
  endpointAddress = desc.bEndpointAddress();
  interval = desc.bInterval();
  pipeType = static_cast<std::uint32_t>(get_transfer_type(desc.bmAttributes()));
  wMaxPacketSize = desc.wMaxPacketSize();
  // A packet size that the request set explicitly through the change flag is kept; otherwise the
  // size follows from wMaxPacketSize and the bus speed, with an unknown speed treated as high
  // speed.
  if (!changeMaxPacket || maximumPacketSize == 0) {
    int speed = ownerSpeed();
    if (speed == USB_SPEED_UNKNOWN) speed = USB_SPEED_HIGH;
    maximumPacketSize = static_cast<std::uint16_t>(getMaximumPacketSize(speed, wMaxPacketSize));
  }
  // The remembered flag is needed because the constructor has already replaced an open size with a
  // number that no longer looks open. A pipe first taken as bulk got 0x344000; if its descriptor
  // says interrupt, it now becomes 0x400000.
  if (defaultTransferSize || maximumTransferSize == 0) adjustMaximumTransferSize(true);
}

// All checks come before the first write, so a refused pipe record is left untouched. The change
// flag must agree with the one seen at creation, and with the flag set the packet size must match
// too.
bool EndpointDescr::applyTo(UsbdPipeInformation& pipe) const {
  if (!pipe.has(0, pipe.size())) return false;
  if (((pipe.PipeFlags() & 1) != 0) != changeMaxPacket) return false;
  if (changeMaxPacket && pipe.MaximumPacketSize() != maximumPacketSize) return false;
  pipe.setMaximumPacketSize(maximumPacketSize);
  pipe.setMaximumTransferSize(maximumTransferSize);
  pipe.setEndpointAddress(endpointAddress);
  pipe.setInterval(interval);
  pipe.setPipeType(pipeType);
  pipe.setPipeHandle(handle);
  return true;
}

bool EndpointDescr::fill(std::span<std::uint8_t> out) const {
  if (out.size() < kEndpointDescrSize) return false;
  out[0] = kEndpointDescrSize;
  out[1] = kDtEndpoint;
  out[2] = endpointAddress;
  out[3] = 0;
  // Descriptor words are little-endian: a wMaxPacketSize of 0x0200 is stored as 00 then 02.
  out[4] = static_cast<std::uint8_t>(wMaxPacketSize);
  out[5] = static_cast<std::uint8_t>(wMaxPacketSize >> 8);
  out[6] = interval;
  return is_endpoint(out.first(kEndpointDescrSize)) != 0;
}

std::string EndpointDescr::asString() const {
  std::ostringstream out;
  out << std::showbase << std::hex << "ENDPOINT(Handle " << handle << ", EndpointAddress "
      << unsigned{endpointAddress} << "(#" << get_endpoint_num(endpointAddress) << "), "
      << pipeTypeName(pipeType) << ' ' << (is_endpoint_dir_in(endpointAddress) ? "IN" : "OUT");
  if (changeMaxPacket) out << ", CHANGE_MAX_PACKET";
  out << ", MaxTransferSize " << maximumTransferSize << ", MaxPacketSize " << maximumPacketSize
      << "(wMaxPacketSize " << wMaxPacketSize << "), Interval " << unsigned{interval} << ") ";
  return out.str();
}

// ---- InterfaceDescr

InterfaceDescr::Ptr InterfaceDescr::create(const std::shared_ptr<ConfigurationDescr>& config,
                                           const UsbdInterfaceInformation& record) {
  if (!record.has(0, record.headerSize())) return nullptr;
  // Held in 64 bits so that the multiplication below can't wrap for a huge 32-bit pipe count and
  // slip past the length check.
  const std::uint64_t pipes = record.NumberOfPipes();
  // Every pipe record must lie inside the interface record and its bytes.
  const std::uint64_t needed = length_interface(0, record.isX64()) +
                               pipes * (record.isX64() ? UsbdPipeInformation::kSizeX64
                                                       : UsbdPipeInformation::kSizeX86);
  if (needed > record.Length() || needed > record.available) return nullptr;

  Ptr iface(new InterfaceDescr());
  // Linked before any endpoint is created, because the endpoint constructor reaches the speed
  // through this pointer.
  iface->config = config;
  iface->interfaceNumber = record.InterfaceNumber();
  iface->alternateSetting = record.AlternateSetting();
  iface->interfaceClass = record.Class();
  iface->interfaceSubClass = record.SubClass();
  iface->interfaceProtocol = record.Protocol();
  iface->handle = nextDescriptorHandle();
  iface->endpoints.reserve(static_cast<std::size_t>(pipes));
  for (std::uint32_t i = 0; i < pipes; ++i) {
    const UsbdPipeInformation pipe = record.pipe(i);
    if (!pipe.valid()) return nullptr;
    iface->endpoints.push_back(EndpointDescr::create(iface, i, pipe));
  }
  return iface;
}

bool InterfaceDescr::updateFrom(usb_interface_descriptor desc) {
  if (!is_interface(desc.bytes)) return false;
  // The endpoint count must match as well, since descriptors are paired with pipes by position
  // only: the first endpoint descriptor updates endpoint 0, the next endpoint 1, without comparing
  // addresses.
  if (desc.bInterfaceNumber() != interfaceNumber || desc.bAlternateSetting() != alternateSetting ||
      desc.bNumEndpoints() != endpoints.size()) {
    return false;
  }
  interfaceClass = desc.bInterfaceClass();
  interfaceSubClass = desc.bInterfaceSubClass();
  interfaceProtocol = desc.bInterfaceProtocol();
  std::size_t served = 0;
  forEachEndpoint(desc.bytes, [&](DescriptorBytes ep) {
    // Matters for an interface with no endpoints, where the visitor must not index the empty list.
    if (served >= endpoints.size()) return false;
    endpoints[served++]->updateFrom(usb_endpoint_descriptor{ep});
    return served < endpoints.size();
  });
  // False when the descriptor bytes hold fewer endpoints than announced; the endpoints reached
  // before that keep their new values.
  return served == endpoints.size();
}

// Like updateFrom, but also accepts an interface that was created without pipes. Endpoints made
// here become visible to ConfigurationDescr::getEndpoint only after indexEndpoints runs, which
// replaceIface does.
bool InterfaceDescr::updateFromEx(usb_interface_descriptor desc) {
  if (!is_interface(desc.bytes)) return false;
  if (desc.bInterfaceNumber() != interfaceNumber || desc.bAlternateSetting() != alternateSetting) {
    return false;
  }
  if (desc.bNumEndpoints() == endpoints.size()) return updateFrom(desc);
  if (!endpoints.empty()) return false;

  // The driver listed no pipes for an alternate setting that has endpoints:
  // build them from the descriptors, as if from all-zero pipe records.
  const Ptr self = shared_from_this();
  // Zero flags and a zero transfer size leave both sizes open. A bulk endpoint thus starts as a
  // control pipe with 4096, and updateFrom then sets its real type and raises the size to
  // 0x344000.
  std::uint8_t zeros[UsbdPipeInformation::kSizeX64] = {};
  UsbdPipeInformation blank;
  static_cast<LayoutView&>(blank) = LayoutView::over(zeros, sizeof zeros, true);
  const std::size_t wanted = desc.bNumEndpoints();
  forEachEndpoint(desc.bytes, [&](DescriptorBytes ep) {
    if (endpoints.size() >= wanted) return false;
    EndpointDescr::Ptr endpoint =
        EndpointDescr::create(self, static_cast<unsigned>(endpoints.size()), blank);
    endpoint->updateFrom(usb_endpoint_descriptor{ep});
    endpoints.push_back(std::move(endpoint));
    return true;
  });
  if (endpoints.size() != wanted) {
    // Too few endpoint descriptors were found. Emptying the list brings back the state before the
    // call, so a later attempt can start again.
    endpoints.clear();
    return false;
  }
  interfaceClass = desc.bInterfaceClass();
  interfaceSubClass = desc.bInterfaceSubClass();
  interfaceProtocol = desc.bInterfaceProtocol();
  return true;
}

bool InterfaceDescr::updateFrom(usb_config_descriptor block) {
  const DescriptorBytes found = find_interface(block.bytes, interfaceNumber, alternateSetting);
  if (found.empty()) return false;
  return updateFromEx(usb_interface_descriptor{found});
}

// The number, alternate setting and pipe count must agree before anything is written. If a pipe is
// refused later, the header and earlier pipes are already changed, so callers must discard the
// record on false.
bool InterfaceDescr::applyTo(UsbdInterfaceInformation& record) const {
  if (!record.has(0, record.headerSize())) return false;
  if (record.InterfaceNumber() != interfaceNumber ||
      record.AlternateSetting() != alternateSetting ||
      record.NumberOfPipes() != endpoints.size()) {
    return false;
  }
  record.setInterfaceHandle(handle);
  record.setClass(interfaceClass);
  record.setSubClass(interfaceSubClass);
  record.setProtocol(interfaceProtocol);
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    UsbdPipeInformation pipe = record.pipe(i);
    if (!endpoints[i]->applyTo(pipe)) return false;
  }
  return true;
}

EndpointDescr::Ptr InterfaceDescr::getEndpointByIndex(unsigned position) const {
  return position < endpoints.size() ? endpoints[position] : nullptr;
}

EndpointDescr::Ptr InterfaceDescr::getEndpointByHandle(std::uint64_t wanted) const {
  for (const auto& endpoint : endpoints) {
    if (endpoint->handle == wanted) return endpoint;
  }
  return nullptr;
}

// Builds a blank record and lets applyTo fill it. The number, setting and pipe count are written
// first because applyTo compares them. An empty vector signals failure.
void InterfaceDescr::asInterfaceInformation(std::vector<std::uint8_t>& out, bool is64) const {
  const std::size_t size = length_interface(endpoints.size(), is64);
  out.assign(size, 0);
  // The record's length field has 16 bits, so a larger record can't be described.
  if (size > 0xFFFF) {
    out.clear();
    return;
  }
  UsbdInterfaceInformation record;
  static_cast<LayoutView&>(record) = LayoutView::over(out.data(), out.size(), is64);
  record.setLength(static_cast<std::uint16_t>(size));
  record.setInterfaceNumber(interfaceNumber);
  record.setAlternateSetting(alternateSetting);
  record.setNumberOfPipes(static_cast<std::uint32_t>(endpoints.size()));
  if (!applyTo(record)) out.clear();
}

// Holds the interface descriptor followed by one endpoint descriptor per pipe; class-specific
// descriptors are not reproduced. The endpoint count is a single byte, so more than 255 endpoints
// give an empty result.
void InterfaceDescr::asInterfaceDescriptor(std::vector<std::uint8_t>& out) const {
  out.clear();
  out.reserve(kModelReserve);
  if (endpoints.size() > 0xFF) return;
  out.insert(out.end(), {static_cast<std::uint8_t>(kInterfaceDescrSize), kDtInterface,
                         interfaceNumber, alternateSetting,
                         static_cast<std::uint8_t>(endpoints.size()), interfaceClass,
                         interfaceSubClass, interfaceProtocol, 0});
  for (const auto& endpoint : endpoints) {
    const std::size_t at = out.size();
    out.resize(at + kEndpointDescrSize);
    // The span is taken after the resize, which may have moved the storage.
    endpoint->fill(std::span<std::uint8_t>(out).subspan(at));
  }
  if (!is_interface(out)) out.clear();
}

std::string InterfaceDescr::asString() const {
  std::ostringstream out;
  // Hex starts after the interface number: number 10 prints as 10, but alternate setting 10 as
  // 0xa. The unsigned casts keep byte values from printing as characters.
  out << std::showbase << "INTERFACE #" << unsigned{interfaceNumber} << std::hex << "(Handle "
      << handle << ", AlternateSetting " << unsigned{alternateSetting} << ", Class "
      << unsigned{interfaceClass} << ", SubClass " << unsigned{interfaceSubClass}
      << ", Protocol " << unsigned{interfaceProtocol} << ", Endpoints " << endpoints.size()
      << ") ";
  for (const auto& endpoint : endpoints) out << endpoint->asString();
  return out.str();
}

// ---- ConfigurationDescr

ConfigurationDescr::Ptr ConfigurationDescr::create(const UrbSelectConfiguration& urb,
                                                   usb_config_descriptor block,
                                                   usb_device_speed speed) {
  const int count = urb.countInterfaces();
  // The size test comes first so that the interface count is read only from a complete header.
  // Request and descriptor must announce the same number of interfaces.
  if (block.bytes.size() < kConfigDescrSize || count != block.bNumInterfaces()) return nullptr;

  Ptr config(new ConfigurationDescr());
  // Set before the interfaces are built, because isochronous endpoints choose their default
  // transfer size by this speed.
  config->speed = speed;
  config->configurationValue = block.bConfigurationValue();
  config->handle = nextDescriptorHandle();
  // Keeps the smaller of the declared length and the bytes present: with 200 declared and 64
  // present, 64 are copied.
  const std::size_t total = block.wTotalLength() < block.bytes.size() ? block.wTotalLength()
                                                                      : block.bytes.size();
  config->realConfigDescr.assign(block.bytes.begin(),
                                 block.bytes.begin() + static_cast<std::ptrdiff_t>(total));
  config->interfaces.reserve(block.bNumInterfaces());
  config->endpointIndex.reserve(60);

  UsbdInterfaceInformation record = urb.firstInterface();
  for (int i = 0; i < count && record.valid(); ++i) {
    InterfaceDescr::Ptr iface = InterfaceDescr::create(config, record);
    if (!iface) break;
    config->interfaces.push_back(std::move(iface));
    record = record.next();
  }
  // The loop stops at the first bad record, and a partly built configuration is not returned.
  if (config->interfaces.size() < static_cast<std::size_t>(count)) return nullptr;
  config->indexEndpoints();
  return config;
}

// Each interface is looked up by number and current alternate setting. The walk stops at the first
// failure, and interfaces updated before it stay updated.
bool ConfigurationDescr::updateFrom(usb_config_descriptor block) {
  if (block.bConfigurationValue() != configurationValue ||
      block.bNumInterfaces() != interfaces.size()) {
    return false;
  }
  for (const auto& iface : interfaces) {
    const DescriptorBytes found =
        find_interface(block.bytes, iface->interfaceNumber, iface->alternateSetting);
    if (found.empty()) return false;
    if (!iface->updateFrom(usb_interface_descriptor{found})) return false;
  }
  return true;
}

bool ConfigurationDescr::applyTo(UrbSelectConfiguration& urb) const {
  const int count = urb.countInterfaces();
  if (static_cast<std::size_t>(count) != interfaces.size()) return false;
  // Makes sure the handle field lies inside the request before it is written: 8 bytes at offset 32
  // in the 64-bit layout, 4 bytes at offset 20 in the 32-bit one.
  if (!urb.has(urb.isX64() ? 32 : 20, urb.isX64() ? 8 : 4)) return false;
  urb.setConfigurationHandle(handle);
  bool result = true;
  UsbdInterfaceInformation record = urb.firstInterface();
  for (int i = 0; i < count; ++i) {
    // Records are matched by number and alternate setting, so their order may differ from the
    // model's. The configuration handle is already written when a mismatch ends the loop.
    const InterfaceDescr::Ptr iface =
        record.valid() ? findIface(record.InterfaceNumber(), record.AlternateSetting()) : nullptr;
    result = iface != nullptr && iface->applyTo(record);
    if (!result) break;
    record = record.next();
  }
  return result;
}

// An alternate of 0xFF matches whichever setting is present. The result is the first match, or
// interfaces.size() when there is none.
std::size_t ConfigurationDescr::findIfaceImpl(std::uint8_t number, std::uint8_t alternate) const {
  for (std::size_t i = 0; i < interfaces.size(); ++i) {
    const auto& iface = interfaces[i];
    if (iface->interfaceNumber == number &&
        (alternate == 0xFF || iface->alternateSetting == alternate)) {
      return i;
    }
  }
  return interfaces.size();
}

InterfaceDescr::Ptr ConfigurationDescr::findIface(std::uint8_t number,
                                                  std::uint8_t alternate) const {
  const std::size_t i = findIfaceImpl(number, alternate);
  return i < interfaces.size() ? interfaces[i] : nullptr;
}

InterfaceDescr::Ptr ConfigurationDescr::getIfaceByIndex(unsigned position) const {
  return position < interfaces.size() ? interfaces[position] : nullptr;
}

EndpointDescr::Ptr ConfigurationDescr::getEndpoint(std::uint64_t wanted) const {
  const auto it = endpointIndex.find(wanted);
  // The index holds weak pointers, so it doesn't extend an endpoint's life; an expired entry gives
  // null, just like an unknown handle.
  return it == endpointIndex.end() ? nullptr : it->second.lock();
}

DescriptorBytes ConfigurationDescr::getRealConfigDescr() const {
  if (realConfigDescr.empty()) return {};
  return DescriptorBytes(realConfigDescr.data(), realConfigDescr.size());
}

InterfaceDescr::Ptr ConfigurationDescr::replaceIface(const InterfaceDescr::Ptr& newIface) {
  if (!newIface) return nullptr;
  // Matches by number alone, since the replacement normally carries a different alternate setting.
  const std::size_t i = findIfaceImpl(newIface->interfaceNumber, 0xFF);
  if (i == interfaces.size()) return nullptr;
  InterfaceDescr::Ptr old = std::move(interfaces[i]);
  interfaces[i] = newIface;
  // Must follow the swap: the old interface's pipe handles stop resolving and the new ones start
  // to. The old interface is returned to the caller, while null means nothing was replaced.
  indexEndpoints();
  return old;
}

void ConfigurationDescr::indexEndpoints() {
  // Rebuilt from scratch, so handles of endpoints no longer in the tree drop out.
  endpointIndex.clear();
  for (const auto& iface : interfaces) {
    for (const auto& endpoint : iface->endpoints) endpointIndex.emplace(endpoint->handle, endpoint);
  }
}

void ConfigurationDescr::asConfigDescriptor(std::vector<std::uint8_t>& out) const {
  out.clear();
  out.reserve(kModelReserve);
  // Reserves the header, which is filled in last because it contains the total length of
  // everything after it.
  out.resize(kConfigDescrSize);
  std::vector<std::uint8_t> iface;
  for (const auto& i : interfaces) {
    i->asInterfaceDescriptor(iface);
    out.insert(out.end(), iface.begin(), iface.end());
  }
  // The total length has 16 bits and the interface count 8, so larger values yield an empty
  // result.
  if (out.size() > 0xFFFF || interfaces.size() > 0xFF) {
    out.clear();
    return;
  }
  out[0] = kConfigDescrSize;
  out[1] = kDtConfig;
  // Low byte first: a total of 300 bytes (0x012C) is stored as 2C then 01.
  out[2] = static_cast<std::uint8_t>(out.size());
  out[3] = static_cast<std::uint8_t>(out.size() >> 8);
  out[4] = static_cast<std::uint8_t>(interfaces.size());
  out[5] = configurationValue;
  if (!is_config(out)) out.clear();
}

std::string ConfigurationDescr::asString() const {
  std::ostringstream out;
  out << std::showbase << "CONFIGURATION #" << unsigned{configurationValue} << std::hex
      << "(Handle " << handle << ", Interfaces " << interfaces.size() << ") ";
  for (const auto& iface : interfaces) out << iface->asString();
  return out.str();
}

}  // namespace tilo
