/*
 * Keeps what the client knows of the remote device: its descriptors, the pipe count of each
 * interface setting, the current selection and the pipe handle of each endpoint. Descriptor
 * replies come in through controlTransferCompleted and set the counts; the makeSelect methods size
 * their requests from these counts, and the completion methods store the handles the replies
 * bring. A configuration descriptor therefore has to be parsed before the configuration is
 * selected, or the request lists no interfaces. Public methods take mutex_ themselves, while those
 * ending in Locked expect the caller to hold it, as std::mutex cannot be locked twice by one
 * thread.
 */
#include "usb/engine/client/client_device_state.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"

namespace tilo {

namespace {

constexpr std::size_t kSelectConfigurationHeader = UrbSelectConfiguration::kInterfacesX64;
constexpr std::size_t kSelectInterfaceHeader = UrbSelectInterface::kInterfaceX64;
constexpr std::size_t kInterfaceHeader = UsbdInterfaceInformation::kHeaderX64;
constexpr std::size_t kPipeSize = UsbdPipeInformation::kSizeX64;
constexpr std::size_t kMaxUrbLength = 0xFFFF;  // the URB's Length is 16 bits

constexpr std::uint16_t kFunctionSelectConfiguration = 0;
constexpr std::uint16_t kFunctionSelectInterface = 1;

constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorInterface = 4;
constexpr std::uint8_t kDescriptorEndpoint = 5;
// Shortest descriptors whose fields the walk reads.
constexpr std::uint8_t kConfigurationSize = 9;
constexpr std::uint8_t kInterfaceSize = 9;
constexpr std::uint8_t kEndpointSize = 7;

// `at` must have room for the header and all pipe records. The 16-bit cast loses nothing because
// both callers keep the whole URB within kMaxUrbLength.
void writeInterfaceEntry(std::uint8_t* at, int interface, int alternate, std::uint32_t pipes) {
  le::put16(at, 0, static_cast<std::uint16_t>(kInterfaceHeader + kPipeSize * pipes));
  at[2] = static_cast<std::uint8_t>(interface);
  at[3] = static_cast<std::uint8_t>(alternate);
  le::put32(at, 16, pipes);
}

}  // namespace

std::uint64_t ClientDeviceState::getPipeHandle(int endpointAddress) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Bit 7 of the address is the direction and the low four bits are the number, so 0x81 reads
  // pipes_[1][1]. The result is 0 while the endpoint has no handle.
  return pipes_[(endpointAddress >> 7) & 1][endpointAddress & 0x0F];
}

std::optional<int> ClientDeviceState::endpointAddress(std::uint64_t pipeHandle) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = endpointByHandle_.find(pipeHandle);
  if (it == endpointByHandle_.end()) return std::nullopt;
  return it->second;
}

buffer ClientDeviceState::deviceDescriptor() const {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer copy;
  // Copies the bytes under the lock, so the caller's buffer does not share storage with the stored
  // one.
  if (!deviceDescriptor_.empty()) copy.assign(deviceDescriptor_.data(), deviceDescriptor_.size());
  return copy;
}

void ClientDeviceState::setDeviceDescriptor(const std::uint8_t* bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer fresh;  // a new vector: earlier copies keep theirs
  fresh.assign(bytes, kDeviceDescriptorSize);
  deviceDescriptor_ = fresh;
}

unsigned ClientDeviceState::bcdUSB() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gives 0 until a full device descriptor has been stored. Otherwise the field is little-endian,
  // so bytes 0x00 0x02 read as 0x0200.
  if (deviceDescriptor_.size() < kDeviceDescriptorSize) return 0;
  return le::get16(deviceDescriptor_.data(), 2);
}

int ClientDeviceState::currentConfiguration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

std::pair<int, int> ClientDeviceState::currentInterface() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {interface_, alternate_};
}

void ClientDeviceState::setPipeCount(int configuration, int interface, int alternate,
                                     std::uint32_t n, bool add) {
  std::lock_guard<std::mutex> lock(mutex_);
  setPipeCountLocked(configuration, interface, alternate, n, add);
}

void ClientDeviceState::setPipeCountLocked(int configuration, int interface, int alternate,
                                           std::uint32_t n, bool add) {
  // Indexing creates a missing configuration or setting with a count of 0, so adding works on the
  // first endpoint as well.
  std::uint32_t& count = configs_[configuration].pipeCounts[{interface, alternate}];
  count = add ? count + n : n;
}

buffer ClientDeviceState::makeSelectConfiguration(int value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The selection is recorded when the request is built, before the device answers, and
  // selectConfigurationCompleted files the reply under this number.
  configuration_ = value;
  Log::printf(6, "[C] Selecting configuration #%d", value);
  // A value with no parsed descriptor gets an empty entry here, which leads to a request without
  // interface entries.
  ClientConfig& config = configs_[value];
  if (config.pipeCounts.empty()) {
    interface_ = 0;
    alternate_ = 0;
  } else {
    interface_ = config.pipeCounts.begin()->first.first;
    alternate_ = config.pipeCounts.begin()->first.second;
  }
  Log::printf(6, "[C] Selecting interface %d.%d", interface_, alternate_);

  // One entry per interface number, for its lowest alternate setting (the
  // map is ordered, so the first pair of each number is that one).
  struct Entry {
    int interface;
    int alternate;
    std::uint32_t pipes;
  };
  std::vector<Entry> entries;
  std::size_t total = kSelectConfigurationHeader;
  for (const auto& [key, pipes] : config.pipeCounts) {
    // With settings 0.0, 0.1 and 1.0 in the map, 0.1 is passed over and the entries are 0.0 and
    // 1.0.
    if (!entries.empty() && entries.back().interface == key.first) continue;
    // Computed in 64 bits, so a large pipe count cannot wrap around and seem to fit.
    const std::uint64_t entryLength = kInterfaceHeader + std::uint64_t{kPipeSize} * pipes;
    if (total + entryLength > kMaxUrbLength) {
      Log::printf(3, "%s: interface %d does not fit the URB", "make_control_buffer_set_config",
                  key.first);
      // Interfaces after the first one that does not fit are left out too; the request is still
      // built from those gathered so far.
      break;
    }
    entries.push_back({key.first, key.second, pipes});
    total += static_cast<std::size_t>(entryLength);
  }

  buffer data = alloc_buffer_data();
  data.resize(total);
  auto* urb = reinterpret_cast<std::uint8_t*>(data.data());
  le::put16(urb, 0, static_cast<std::uint16_t>(total));
  le::put16(urb, 2, kFunctionSelectConfiguration);
  le::put64(urb, 24, config.descriptorLength);
  std::size_t at = kSelectConfigurationHeader;
  for (const Entry& e : entries) {
    writeInterfaceEntry(urb + at, e.interface, e.alternate, e.pipes);
    at += kInterfaceHeader + kPipeSize * e.pipes;
  }

  UrbSelectConfiguration view;
  static_cast<LayoutView&>(view) = LayoutView::over(urb, total, true);
  // A cross-check only: it walks the finished entries and compares the sum with the length written
  // above. A mismatch is logged and the buffer is sent as it is.
  const std::size_t expected = length(view, static_cast<unsigned>(entries.size()));
  if (expected != total) {
    Log::printf(3, "%s: UrbSelectConfiguration.Length %zu != %zu, %zu interface(s)",
                "make_control_buffer_set_config", total, expected, entries.size());
  }
  // The descriptor follows the URB and is not counted in its Length. Appending may move the
  // storage, so `urb` and `view` must not be used after this.
  if (!config.descriptor.empty()) data.append(config.descriptor.data(), config.descriptor.size());
  return data;
}

buffer ClientDeviceState::makeSelectInterface(int interface, int alternate) {
  std::lock_guard<std::mutex> lock(mutex_);
  interface_ = interface;
  alternate_ = alternate;
  Log::printf(6, "[C] Selecting interface %d.%d", interface, alternate);
  ClientConfig& config = configs_[configuration_];
  // An unknown setting is created with 0 pipes, and the request then holds an interface header
  // alone.
  std::uint32_t pipes = config.pipeCounts[{interface, alternate}];
  // The division rounds down, so a request with kMaxPipes pipes still has a length that fits in 16
  // bits.
  constexpr std::uint32_t kMaxPipes =
      (kMaxUrbLength - kSelectInterfaceHeader - kInterfaceHeader) / kPipeSize;
  if (pipes > kMaxPipes) pipes = kMaxPipes;

  const std::size_t total = kSelectInterfaceHeader + kInterfaceHeader + kPipeSize * pipes;
  buffer data = alloc_buffer_data();
  data.resize(total);
  auto* urb = reinterpret_cast<std::uint8_t*>(data.data());
  le::put16(urb, 0, static_cast<std::uint16_t>(total));
  le::put16(urb, 2, kFunctionSelectInterface);
  // The handle that the last successful configuration reply stored for this configuration.
  le::put64(urb, 24, config.handle);
  writeInterfaceEntry(urb + kSelectInterfaceHeader, interface, alternate, pipes);
  return data;
}

// Watches control replies for descriptors and learns from them; other replies leave the state as
// it was. The setup packet starts at byte 128 of the reply, with the request type, the request and
// then the 16-bit value.
void ClientDeviceState::controlTransferCompleted(const Urb& reply) {
  const std::uint8_t requestType = reply.get8(128);
  const std::uint8_t request = reply.get8(129);
  // Lets through standard device-to-host requests to any recipient: 0x80 and 0x81 pass, while
  // 0xA1, a class request, gives 0xA0 and does not. Request 6 is GET_DESCRIPTOR.
  if ((requestType & 0xE0) != 0x80 || request != 6) return;
  const std::span<std::uint8_t> bytes = getTransferBytes(reply);
  if (bytes.empty()) return;
  // The reply says how much it answered; never read past what is there.
  std::size_t n = bytes.size();
  const unsigned declared = getTransferBufferLength(reply);
  if (declared < n) n = declared;
  // The high byte of wValue is the descriptor type and the low byte its index, so 0x0200 asks for
  // the first configuration.
  const std::uint8_t type = static_cast<std::uint8_t>(reply.get16(130) >> 8);
  if (type == kDescriptorDevice) {
    // A partial read, such as one of the first 8 bytes, leaves the stored descriptor alone.
    if (n >= kDeviceDescriptorSize) setDeviceDescriptor(bytes.data());
  } else if (type == kDescriptorConfiguration) {
    // setDeviceDescriptor takes the mutex itself, so only this branch locks here.
    std::lock_guard<std::mutex> lock(mutex_);
    parseConfigLocked(bytes.data(), n, declared);
    if (Log::enabled(7)) Log::printf(7, "%s", dumpLocked().c_str());
  }
}

void ClientDeviceState::parseConfig(const std::uint8_t* data, std::size_t length,
                                    std::uint64_t descriptorLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  parseConfigLocked(data, length, descriptorLength);
}

bool ClientDeviceState::repeatsConfigurationInUseLocked(const std::uint8_t* data,
                                                        std::size_t length) const {
  // The length is tested first, since data[0], data[1] and data[5] are read after it.
  if (length < kConfigurationSize || data[0] < kConfigurationSize ||
      data[1] != kDescriptorConfiguration || data[5] != configuration_)
    return false;
  const auto it = configs_.find(configuration_);
  if (it == configs_.end()) return false;
  const buffer& stored = it->second.descriptor;
  // A match on the leading bytes is enough: the 9-byte head of a stored 32-byte descriptor counts
  // as a repeat. A read longer than the stored bytes does not, so a full read can replace a stored
  // head.
  return length <= stored.size() && std::memcmp(stored.data(), data, length) == 0;
}

void ClientDeviceState::parseConfigLocked(const std::uint8_t* data, std::size_t length,
                                          std::uint64_t descriptorLength) {
  // A program reading the descriptor of the configuration in use (all of it,
  // or the head that gives its total length) learns nothing the state lacks:
  // the pipes stay usable and the stored descriptor whole.
  if (repeatsConfigurationInUseLocked(data, length)) {
    Log::printf(7, "[C] configuration #%d read again, pipes kept", configuration_);
    return;
  }
  int configuration = 0;
  int interface = 0;
  int alternate = 0;
  std::size_t position = 0;
  while (position < length) {
    // A descriptor shorter than its own two-byte head cannot be stepped over.
    const std::size_t bLength = data[position];
    if (length - position < 2 || bLength < 2 || bLength > length - position) {
      Log::printf(7, "%s: incomplete USB descriptor received", "parse_usb_config");
      // What was parsed before this point is kept. After a read of just the 9-byte head the loop
      // ends normally, with the head stored and no pipe counts.
      return;
    }
    const std::uint8_t* d = data + position;
    switch (d[1]) {
      case kDescriptorConfiguration:
        // This leaves the switch and not the loop, so a descriptor too short for its type is
        // stepped over by its own length.
        if (bLength < kConfigurationSize) break;
        configuration = d[5];
        {
          ClientConfig& config = configs_[configuration];
          buffer copy;  // a new vector: requests already built keep the old bytes
          // Stores the whole input, with the interfaces and endpoints that follow, and not just
          // this descriptor.
          copy.assign(data, length);
          config.descriptor = copy;
          config.descriptorLength = descriptorLength;
          // Endpoints are counted by adding 1 each, so old counts would be doubled by a second
          // read if they were kept.
          config.pipeCounts.clear();
        }
        clearPipesLocked();
        interface = 0;
        alternate = 0;
        break;
      case kDescriptorInterface:
        if (bLength < kInterfaceSize) break;
        interface = d[2];
        alternate = d[3];
        // Setting 0 enters the interface even if it has no endpoints, so that the selection
        // request still lists it. Two endpoint descriptors after it raise the count to 2.
        setPipeCountLocked(configuration, interface, alternate, 0, false);
        break;
      case kDescriptorEndpoint:
        if (bLength < kEndpointSize) break;
        setPipeCountLocked(configuration, interface, alternate, 1, true);
        break;
      default:
        break;
    }
    position += bLength;
  }
}

// Both lookups are emptied together, so that getPipeHandle and endpointAddress agree.
void ClientDeviceState::clearPipesLocked() {
  for (auto& direction : pipes_)
    for (auto& handle : direction) handle = 0;
  endpointByHandle_.clear();
}

void ClientDeviceState::selectConfigurationCompleted(const Urb& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old handles go before the reply is looked at, so none remain if it reports the device as
  // unconfigured.
  clearPipesLocked();
  const UrbSelectConfiguration urb = asSelectConfiguration(reply);
  const std::uint64_t handle = urb.ConfigurationHandle();
  if (handle == 0) {
    Log::printf(6, "[C] Configuration #%d selected, device unconfigured", configuration_);
    return;
  }
  configs_[configuration_].handle = handle;

  // The walk is bound by both the declared length and the bytes really present, whichever is
  // smaller.
  const std::size_t end = std::min<std::size_t>(reply.Length(), reply.available);
  const std::size_t header = urb.isX64() ? UsbdInterfaceInformation::kHeaderX64
                                         : UsbdInterfaceInformation::kHeaderX86;
  const std::size_t pipeSize =
      urb.isX64() ? UsbdPipeInformation::kSizeX64 : UsbdPipeInformation::kSizeX86;
  std::size_t at = urb.interfacesOffset();
  while (at < end && end - at >= header) {
    UsbdInterfaceInformation entry;
    // The view reaches to `end` at first, just so that the header can be read. Once the length has
    // been checked it is narrowed to this entry, which keeps the pipe records of the next entry
    // out of it.
    static_cast<LayoutView&>(entry) = reply.at(at, end);
    const std::size_t l = entry.Length();
    // Also catches a length of 0, with which the walk would never move on.
    if (l < header) {
      Log::printf(5, "Too short interface descriptor received");
      break;
    }
    if (l > end - at) {
      Log::printf(5, "Too long interface descriptor received");
      break;
    }
    // The length must match the pipe count exactly. A bad entry ends the walk, as the start of the
    // next one is then unknown; the entries before it stay selected.
    if (l != header + pipeSize * std::uint64_t{entry.NumberOfPipes()}) {
      Log::printf(5, "Broken interface descriptor received");
      break;
    }
    static_cast<LayoutView&>(entry) = reply.at(at, at + l);
    selectInterfaceLocked(entry);
    at += l;
  }
  Log::printf(6, "[C] configuration #%d selected", configuration_);
  if (Log::enabled(7)) Log::printf(7, "%s", dumpLocked().c_str());
}

void ClientDeviceState::selectInterfaceCompleted(const UsbdInterfaceInformation& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  selectInterfaceLocked(entry);
}

void ClientDeviceState::selectInterfaceLocked(const UsbdInterfaceInformation& entry) {
  if (!entry.valid()) return;
  // Only the pipe records that lie inside the entry count, whatever it says.
  const std::size_t header = entry.headerSize();
  const std::size_t pipeSize =
      entry.isX64() ? UsbdPipeInformation::kSizeX64 : UsbdPipeInformation::kSizeX86;
  const std::size_t room = std::min<std::size_t>(entry.Length(), entry.available);
  // The test against `header` comes first because the unsigned subtraction would wrap for a
  // shorter entry.
  const std::uint64_t fit = room > header ? (room - header) / pipeSize : 0;
  const std::uint32_t pipes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.NumberOfPipes(), fit));

  const int interface = entry.InterfaceNumber();
  const int alternate = entry.AlternateSetting();
  // The reply overrules the count taken from the descriptor, and later selection requests are
  // sized by it.
  std::uint32_t& stored = configs_[configuration_].pipeCounts[{interface, alternate}];
  if (pipes != stored) {
    Log::printf(3, "%s: number of pipes %u != stored %u for interface #%d", "setPipesHandles",
                pipes, stored, interface);
    stored = pipes;
  }
  for (std::uint32_t i = 0; i < pipes; ++i) {
    const UsbdPipeInformation pipe = entry.pipe(i);
    if (!pipe.valid()) break;
    const int address = pipe.EndpointAddress();
    const std::uint64_t handle = pipe.PipeHandle();
    // Indexed as in getPipeHandle, with the reverse entry written beside it so that autoIn can
    // find the endpoint from a handle.
    pipes_[(address >> 7) & 1][address & 0x0F] = handle;
    endpointByHandle_[handle] = address;
  }
  Log::printf(6, "[C] interface %d.%d selected", interface, alternate);
  if (Log::enabled(7)) Log::printf(7, "%s", dumpLocked().c_str());
}

std::string ClientDeviceState::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dumpLocked();
}

std::string ClientDeviceState::dumpLocked() const {
  char text[160];
  // Uses find because indexing would create the configuration, which a const method cannot do.
  const auto it = configs_.find(configuration_);
  if (it == configs_.end()) {
    std::snprintf(text, sizeof text, "[C] config #%d, ifnum #%d, altnum #%d", configuration_,
                  interface_, alternate_);
    return text;
  }
  const ClientConfig& config = it->second;
  std::string out;
  std::snprintf(text, sizeof text, "[C] CONFIG #%d, handle %#" PRIx64 ", descr %#" PRIx64
                ", #%zu[%d.%d] => ",
                configuration_, config.handle, config.descriptorLength, config.pipeCounts.size(),
                interface_, alternate_);
  out = text;
  const auto count = config.pipeCounts.find({interface_, alternate_});
  out += count == config.pipeCounts.end() ? std::string("?") : std::to_string(count->second);
  out += " pipes, epaddr:handle { ";
  for (int direction = 0; direction < 2; ++direction) {
    for (int number = 0; number < 16; ++number) {
      // A handle of 0 marks an unused slot and is left out. The address is put together again from
      // the indexes: direction 1 and number 1 print as 0x81.
      const std::uint64_t handle = pipes_[direction][number];
      if (handle == 0) continue;
      std::snprintf(text, sizeof text, "%#x:%#" PRIx64 " ", (direction << 7) | number, handle);
      out += text;
    }
  }
  out += "}";
  return out;
}

}  // namespace tilo
