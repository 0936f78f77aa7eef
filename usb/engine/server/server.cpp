/*
 * Routes received request records to handlers and sends back what they return. wunp_received
 * chooses a route by major function; the route then finds a member function by IOCTL function,
 * minor function or callback index, and ioctl_usb_submit_urb goes one step further by URB
 * function. Most refusals go back as the same record with an error status, but irp_pnp returns
 * null for a number without a handler, and a null result sends nothing. Device facts and the
 * current configuration sit behind one mutex and are handed out as shared_ptr copies, so a
 * reader's copy survives a replacement.
 */
#include "usb/engine/server/server.h"

#include <boost/format.hpp>

#include <string>

#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/device/device.h"

namespace tilo {

namespace {

// The Linux value of ENODEV, which sendDeviceName returns.
constexpr std::uint32_t kEnodev = 19;

// The function number of an IOCTL code: bits 2 to 15. Codes with an access
// field give 4096 or more and so match no row.
unsigned ioctlFunction(const WUNP_common& record) {
  // The mask drops the device type above bit 15 and the shift drops the two transfer-method bits:
  // 0x22040C gives 0x040C >> 2 = 259, a case of irp_dev_ctl.
  return (record.IoControlCode() & 0xFFFFu) >> 2;
}

std::uint64_t nextInterfaceContext() {
  static std::atomic<std::uint64_t> s_counter{0};
  // The first value is 0x5C0E000000000001. Below 2^48 the counter cannot reach the constant's top
  // 16 bits, and the atomic increment keeps values distinct when servers are created on several
  // threads.
  return 0x5C0E000000000000ull | ++s_counter;
}

}  // namespace

// net is used at once and kept without ownership, so it must be valid here and outlive its use by
// the server.
Server::Server(Net* net)
    : m_net(net), m_deviceId(net->getDeviceId()), m_interfaceContext(nextInterfaceContext()) {}

Server::~Server() {
  Log::printf(7, "[S] Server instance %p destroyed", static_cast<void*>(this));
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_config.reset();
  m_pnpInfo.reset();
}

Crypt Server::createCrypt(const std::function<void(usb_device_speed)>& /*onSpeed*/) {
  // The bundle refers to the server without owning it: the transport keeps
  // both and drops the bundle's use before it releases the server.
  return Crypt(
      m_net, [this] { return sendDeviceName(); },
      [this](std::shared_ptr<WUNP_in> record) { wunp_received(std::move(record)); },
      Crypt::NameReceived{}, [this](buffer name) { peername_received(name); });
}

int Server::startup() {
  m_sessionStart = std::time(nullptr);
  m_irpCount = 0;
  return 0;
}

void Server::shutdown() {
  const long duration = static_cast<long>(std::time(nullptr) - m_sessionStart);
  // A session under one second, or a clock set back, would give a zero or negative divisor, so the
  // count itself then stands for the rate. Otherwise the division drops the fraction: 59 irps in
  // 10 seconds are logged as 5.
  const long rate = duration > 0 ? m_irpCount / duration : m_irpCount;
  Log::printf(6, "[S] Server instance %p shutdown: irps received %ld, session duration %ld secs, "
                 "%ld irp/sec",
              static_cast<void*>(this), m_irpCount, duration, rate);
  shrink_buffer_cache();
}

std::shared_ptr<const PnPInfo> Server::pnpInfo() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_pnpInfo;
}

void Server::setPnpInfo(std::shared_ptr<const PnPInfo> info) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_pnpInfo.swap(info);
  // The old facts, if any, go when `info` leaves scope, outside the lock.
}

std::shared_ptr<ConfigurationDescr> Server::currentConfig() const {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  return m_config;
}

void Server::setCurrentConfig(std::shared_ptr<ConfigurationDescr> config) {
  std::lock_guard<std::mutex> lock(m_stateMutex);
  // The swap leaves the old model in the parameter, which is destroyed after the lock is released,
  // so a model's destructor does not run under m_stateMutex.
  m_config.swap(config);
}

// --- Dispatch ---------------------------------------------------------------

void Server::wunp_received(Record record) {
  if (!record) return;
  ++m_irpCount;
  // Cancel requests are counted but get no answer from here; the record's Irp names the request to
  // stop.
  if (record->Cancel != 0) {
    do_cancel_irp(record->Irp);
    return;
  }
  Record answer;
  switch (record->MajorFunction) {
    case WUNP_common::kMajorDeviceControl: answer = irp_dev_ctl(record); break;
    case WUNP_common::kMajorInternalDeviceControl: answer = irp_int_dev_ctl(record); break;
    case WUNP_common::kMajorPnp: answer = irp_pnp(record); break;
    case WUNP_common::kMajorBusInterface: answer = irp_pnp_callback(record); break;
    default:
      // An unknown major function is still answered, with the record itself, so the other side is
      // not left waiting.
      record->Status = static_cast<std::int32_t>(kStatusNotSupported);
      Log::printf(3, "[S] Unexpected MajorFunction %#02X", record->MajorFunction);
      answer = record;
      break;
  }
  if (answer) sendPacket(*answer);
}

Server::Record Server::irp_dev_ctl(Record record) {
  const unsigned function = ioctlFunction(*record);
  switch (function) {
    case 259: return get_node_connection_information(record, false);
    case 260: return get_descriptor_from_node_connection(record);
    case 274: return get_node_connection_information(record, true);
    default: break;
  }
  const std::string text = (boost::format("IRP_MJ_DEVICE_CONTROL: Function %1%") % function).str();
  Log::printf(3, "[S] %s is not implemeted, irp %u", text.c_str(), record->Irp);
  record->Status = static_cast<std::int32_t>(kStatusNotImplemented);
  return record;
}

Server::Handler Server::getIoCtlHandler(unsigned function) {
  if (function < kIoctlRowsA) return s_ioctrl_functions_a[function];
  // The two tables cover functions 0 to 10 and 264 to 275, so 266 is row 2 of the second. Numbers
  // in the gap or above give null.
  if (function >= kIoctlFirstB && function - kIoctlFirstB < kIoctlRowsB) {
    return s_ioctrl_functions_b[function - kIoctlFirstB];
  }
  return nullptr;
}

Server::Handler Server::get_qi_callback(unsigned index) {
  return index < kQiCallbackRows ? s_qi_callback_functions[index] : nullptr;
}

Server::Handler Server::get_urb_handler(unsigned function) {
  return function < kUrbFunctionRows ? s_urb_functions[function] : nullptr;
}

Server::Handler Server::get_pnp_handler(unsigned minor) {
  return minor < kPnpMinorRows ? s_pnp_mn_functions[minor] : nullptr;
}

Server::Record Server::irp_int_dev_ctl(Record record) {
  const unsigned function = ioctlFunction(*record);
  if (const Handler handler = getIoCtlHandler(function)) return (this->*handler)(record);
  const std::string text =
      (boost::format("IRP_MJ_INTERNAL_DEVICE_CONTROL Function %1% without handler") % function)
          .str();
  Log::printf(3, "[S] %s is not implemented, irp %u", text.c_str(), record->Irp);
  setUrbStatus(record, static_cast<int>(kUsbdNotSupported));
  // Set after setUrbStatus, so the record leaves with this status whatever that call stored.
  record->Status = static_cast<std::int32_t>(kStatusNotImplemented);
  return record;
}

Server::Record Server::ioctl_usb_submit_urb(Record record) {
  const std::size_t headerSize = record->X64 ? kUrbLayoutX64.headerSize : kUrbLayoutX86.headerSize;
  const std::size_t size = record->Data.size();
  // The function number and the URB status both live in the header, so a shorter buffer can carry
  // the failure only in the record's Status.
  if (size < headerSize) {
    Log::printf(3, "[S] IOCTL_INTERNAL_USB_SUBMIT_URB: buffer length %zu < sizeof(URB_HEADER), irp %u",
                size, record->Irp);
    record->Status = static_cast<std::int32_t>(kStatusInvalidParameter);
    return record;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(record->Data.data());
  // Bytes 0 and 1 hold the URB's length, bytes 2 and 3 its function, low byte first: 09 00 is row
  // 9.
  const std::size_t function = bytes[2] | (static_cast<std::size_t>(bytes[3]) << 8);
  if (function >= kUrbFunctionRows) {
    Log::printf(3, "[S] Unexpected URB Function #%zu", function);
    return setUrbStatus(record, static_cast<int>(kUsbdInvalidUrbFunction));
  }
  const Handler handler = s_urb_functions[function];
  // An empty row inside the table is answered as not supported, while a number past its end was
  // refused above as an invalid function.
  if (!handler) {
    Log::printf(3, "[S] Reserved URB Function #%zu called", function);
    return setUrbStatus(record, static_cast<int>(kUsbdNotSupported));
  }
  return (this->*handler)(record);
}

Server::Record Server::irp_pnp(Record record) {
  const std::size_t minor = record->MinorFunction;
  if (minor >= kPnpMinorRows) {
    Log::printf(3, "[S] IRP_MJ_PNP with unexpected MinorFunction #%zu received", minor);
    return nullptr;
  }
  const Handler handler = s_pnp_mn_functions[minor];
  if (!handler) {
    Log::printf(3, "[S] PnP MinorFunction #%zu received without handler", minor);
    return nullptr;
  }
  return (this->*handler)(record);
}

Server::Record Server::irp_pnp_callback(Record record) {
  const std::uint8_t* header = getFuncInterface(*record);
  // Four bytes, low byte first. The top byte is widened before its shift because 0x80 << 24 does
  // not fit an int. Without a header the index becomes the largest size_t, which matches no row
  // and shows up in the log.
  const std::size_t index =
      header ? (header[0] | (header[1] << 8) | (header[2] << 16) |
                (static_cast<std::size_t>(header[3]) << 24))
             : static_cast<std::size_t>(-1);
  const Handler handler = header ? get_qi_callback(static_cast<unsigned>(index)) : nullptr;
  if (!handler || index >= kQiCallbackRows) {
    record->Status = static_cast<std::int32_t>(kStatusInvalidParameter);
    Log::printf(3, "[S] QueryInterface callback %zu bad index or null handler, irp %u", index,
                record->Irp);
    return record;
  }
  return (this->*handler)(record);
}

int Server::sendPacket(const WUNP_common& answer) {
  unsigned uncompressedLength = 0;
  const ECompr compression = m_net->compress();
  const buffer packet = make_network_packet(uncompressedLength, answer, compression, false);
  return m_net->send(packet, &uncompressedLength);
}

int Server::sendFinalAnswer(WUNP_common& answer) {
  unsigned uncompressedLength = 0;
  const ECompr compression = m_net->compress();
  const buffer packet = take_network_packet(uncompressedLength, answer, compression, false);
  return m_net->send(packet, &uncompressedLength);
}

int Server::sendDeviceName() {
  const quenmark::Device& device = m_net->getDevice();
  if (!device.isLocal() && !device.isRemote()) {
    Log::printf(3, "[S] %s: null device", "sendDeviceName");
    return static_cast<int>(kEnodev);
  }
  const std::string text = quenmark::deviceToNetwork(device, std::string(), std::string());
  Log::printf(7, "[S] %s: %s", "sendDeviceName", text.c_str());
  buffer body = alloc_buffer_data();
  body.assign(text.data(), text.size());
  // The description is packed without a compression choice, and send gets no uncompressed length
  // for it.
  return m_net->send(make_network_packet(kDeviceDescription, body), nullptr);
}

void Server::peername_received(const buffer& name) {
  // Building a string from a null pointer is undefined, so a null buffer is replaced by an empty
  // literal. An empty name then leaves the stored peer name as it was.
  const std::string text(name.data() ? name.data() : "", name.size());
  if (text.empty()) return;
  Log::printf(7, "[S] Peer name: %s", text.c_str());
  m_net->updatePeerName(text);
}

// --- Row families -------------------------------------------------------------

Server::Record Server::answerNotImplemented(Record record, const char* name) {
  // Logged in every case, while the next two helpers log only under URB tracing. All three change
  // nothing but Status, so the received data goes back as it stands.
  Log::printf(3, "[S] %s is not implemeted, irp %u", name, record->Irp);
  record->Status = static_cast<std::int32_t>(kStatusNotImplemented);
  return record;
}

Server::Record Server::answerNotSupported(Record record, const char* name) {
  if (impl::trace_urb()) Log::printf(7, "[S] %s is not supported, irp %u", name, record->Irp);
  record->Status = static_cast<std::int32_t>(kStatusNotSupported);
  return record;
}

Server::Record Server::answerSuccess(Record record, const char* name) {
  if (impl::trace_urb()) Log::printf(7, "[S] %s, irp %u", name, record->Irp);
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

}  // namespace tilo
