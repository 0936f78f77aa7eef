/*
 * Serves one shared USB device through its usbfs file: opens and checks it, selects configurations
 * and interfaces, and answers port, frame and plug-and-play requests. Opening refreshes the PnP
 * info, derives the path from it, compares device descriptors and then activates the proxy. Start,
 * cancel-remove and unconfigure requests go through reopen_device, which closes before it opens.
 * Completed URBs reach the proxy's callback and go to read-ahead or else to the pending requests,
 * whose answers are sent as packets. close_device takes everything down in a fixed order and
 * answers what was left waiting.
 */
#include "usb/engine/server/linux_server.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/usbfs/usbfs_host.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace tilo {
namespace {

// In milliseconds; bounds how long do_sync_control_transfer can hold its caller when the device
// does not respond.
constexpr int kControlTimeoutMs = 5000;
constexpr std::uint32_t kUsbdBadInterfaceDescriptor = 0xC0100003;
constexpr std::uint32_t kStatusDeviceDoesNotExist = 0xC00000C0;

const char* errorText(int code) { return std::strerror(code); }

}  // namespace

std::shared_ptr<NetTranslator> createServer(Net* net) {
  auto server = std::make_shared<LinuxServer>(net);
  Log::printf(7, "[S] Server instance %p created", static_cast<void*>(server.get()));
  return server;
}

// Members are built in declaration order, so m_pending and m_readAhead receive m_proxy before it
// is constructed: their constructors may bind the reference but must not use the proxy. The
// callbacks capture this and may run only while the server exists.
LinuxServer::LinuxServer(Net* net)
    : Server(net),
      m_pending(m_proxy, PendingUrbs::Hooks{[this](const Record& answer) { sendPacket(*answer); },
                                            [this] { isoch_out_completed(); }}),
      m_readAhead(m_proxy, m_pending.table(),
                  [this](const WUNP_common& answer) { return sendPacket(answer); }),
      m_proxy([this](usbdevfs_urb* urb) {
        // Read-ahead is asked first. A URB that it takes must not reach m_pending.complete as
        // well, or it would be handled twice.
        if (!completeReadAhead(urb)) m_pending.complete(urb);
      }) {
  m_pending.setFinalSender([this](WUNP_in& answer) { sendFinalAnswer(answer); });
}

LinuxServer::~LinuxServer() {
  // Streams read into memory they own until the file is closed.
  m_proxy.close();
  endStreams(&m_readAhead);
}

// --- Life cycle -------------------------------------------------------------

std::shared_ptr<const PnPInfo> LinuxServer::refresh_pnp_info() {
  const std::string name = net()->getDevice().kernel_devname();
  auto info = std::make_shared<PnPInfo>();
  // Stays null when the device cannot be read, and that null is stored too. Old bus and device
  // numbers are thereby dropped, and later calls see from pnpInfo() that there is no device.
  std::shared_ptr<const PnPInfo> result;
  if (initPnPInfo(*info, name, false)) {
    Log::printf(7, "[S] %s: %s", name.c_str(), asString(*info).c_str());
    result = std::move(info);
  } else {
    Log::printf(3, "[S] %s: cannot retrieve PnP info", name.c_str());
  }
  setPnpInfo(result);
  return result;
}

// The base class starts first, and its non-zero code ends the startup. The PnP info must be
// readable, or the result is ENODEV, even though no device file is opened yet.
int LinuxServer::startup() {
  if (int rc = Server::startup()) return rc;
  m_pending.resetIsochCounters();
  return refresh_pnp_info() ? 0 : ENODEV;
}

// The PnP info is read anew because the bus and device numbers that make up the path can change
// when the device is plugged in again. Returns 0 or an error code.
int LinuxServer::open_device() {
  const auto info = refresh_pnp_info();
  if (!info) return ENODEV;
  const std::string path = usbfs_path(info->busnum, info->devnum);
  int rc = m_proxy.open(path);
  // EALREADY counts as success here and for activate below, so a device that is already open still
  // goes through verify_device.
  if (rc != 0 && rc != EALREADY) {
    Log::printf(3, "[S] open(%s) error #%d %s", path.c_str(), rc, errorText(rc));
    return rc;
  }
  Log::printf(7, "[S] %s opened", path.c_str());
  // verify_device closes the file itself when it fails, and a failing activate is followed by the
  // close below, so neither leaves a half-started device open.
  if ((rc = verify_device()) != 0) return rc;
  rc = m_proxy.activate();
  if (rc != 0 && rc != EALREADY) {
    close_device();
    return rc;
  }
  Log::printf(7, "[S] %s started", path.c_str());
  return 0;
}

// Guards against a device number that now belongs to another device: the descriptor read through
// the open file must equal the one in the PnP info byte for byte. A mismatch or missing PnP info
// gives EINVAL, a failed read its own error, and the device is closed in each case.
int LinuxServer::verify_device() {
  usb_device_descriptor descriptor{};
  const int rc = m_proxy.read_device_descriptor(descriptor);
  if (rc != 0) {
    Log::printf(3, "[S] %s: Failed to read device descriptor of %s (error %d)", "verify_device",
                m_proxy.cpath(), rc);
    close_device();
    return rc;
  }
  const auto info = pnpInfo();
  if (!info || std::memcmp(&descriptor, &info->descriptor, sizeof descriptor) != 0) {
    Log::printf(3, "[S] Device descriptor of %s does not belong to sharing device %s",
                m_proxy.cpath(), net()->getDevice().kernel_devname().c_str());
    close_device();
    return EINVAL;
  }
  return 0;
}

// The order matters. Requests are aborted while the file is still open, the file is closed before
// the streams that own the read buffers end, and the leftovers are answered last, when the file
// can no longer complete them.
void LinuxServer::close_device() {
  // Copied now because the proxy's path is needed for the message after the file is closed. An
  // empty path means nothing was open, and the message is left out.
  const std::string path = m_proxy.path();
  m_pending.abortEndpoint(0xFF);
  m_proxy.close();
  endStreams(&m_readAhead);
  // Whatever the reaper did not give back before the file closed is answered
  // here, so the attaching side never waits for it.
  const std::string unhandled = m_pending.table().unhandledText();
  if (!unhandled.empty()) Log::printf(5, "%s", unhandled.c_str());
  m_pending.answerAbandoned();
  if (!path.empty()) Log::printf(7, "[S] %s closed", path.c_str());
}

int LinuxServer::reopen_device() {
  if (!m_proxy.path().empty()) Log::printf(7, "reopening %s", m_proxy.cpath());
  close_device();
  return open_device();
}

void LinuxServer::shutdown() {
  Log::printf(7, "[S] Shutting down server %p of device id %#x", static_cast<void*>(this),
              deviceId());
  // Closing settles the outstanding requests, so the traffic totals are logged after it and the
  // base class shuts down last.
  close_device();
  logIsocTrafficReduction(m_pending.isochBytesReceived(), m_pending.isochBytesSent(), false);
  Server::shutdown();
}

int LinuxServer::enqueue(const vhci::urb::type&, const Giveback&) { return EOPNOTSUPP; }
int LinuxServer::dequeue(unsigned long long) { return 1; }
double LinuxServer::getReadTimeout() const { return 0; }

int LinuxServer::onReadTimeout() {
  Log::printf(7, "[S] Server received %s event", "onReadTimeout");
  return 0;
}

// --- Configuration ----------------------------------------------------------

int LinuxServer::do_set_configuration(int value, std::uint32_t interfaces, std::uint32_t irp) {
  // Drivers are detached again on each attempt, since the kernel can refuse the change with EBUSY
  // while an interface is claimed. Only EBUSY is retried, without a pause. Another error, or 16
  // busy attempts, gives 0, from which do_urb_select_configuration can recover; a failed detach
  // gives -1.
  for (int attempt = 0; attempt < kSetConfigurationAttempts; ++attempt) {
    int rc = m_proxy.detach_drivers();
    if (rc != 0) {
      Log::printf(3, "[S] cannot detach drivers: error #%d %s, irp %u", rc, errorText(rc), irp);
      return -1;
    }
    rc = m_proxy.set_configuration(value);
    if (rc == 0) return 1;
    Log::printf(3, "[S] #%d %s(#%d) error #%d %s, irp %u", attempt, "do_set_configuration", value,
                rc, errorText(rc), irp);
    if (rc != EBUSY) return 0;
    // Serves the log only, naming the drivers that still hold interfaces. ENODATA means no driver
    // is bound, so it is not reported as an error.
    for (std::uint32_t i = 0; i < interfaces; ++i) {
      std::string driver;
      const int got = m_proxy.get_driver(i, driver);
      if (got == 0) {
        Log::printf(7, "%s: interface #%u claimed by '%s'", m_proxy.cpath(), i, driver.c_str());
      } else if (got != ENODATA) {
        Log::printf(3, "%s: cannot get driver for interface #%u, error #%d %s", m_proxy.cpath(), i,
                    got, errorText(got));
      }
    }
  }
  return 0;
}

// The value -1 takes the device out of its configuration. With throughSetConfiguration the retry
// loop does this, with 0 interfaces so that none is listed; without it there is one direct call,
// for the caller whose loop has just failed. Success still requires the device file to reopen, and
// the result is the status of that.
int LinuxServer::do_unconfigure_device(std::uint32_t irp, bool throughSetConfiguration) {
  if (throughSetConfiguration) {
    if (do_set_configuration(-1, 0, irp) < 1) return static_cast<int>(kUsbdSetConfigFailed);
  } else if (int rc = m_proxy.set_configuration(-1)) {
    Log::printf(3, "[S] %s: #%d %s, irp %u", "do_unconfigure_device", rc, errorText(rc), irp);
    return static_cast<int>(kUsbdSetConfigFailed);
  }
  return usbd_status_from_errno(reopen_device(), false);
}

int LinuxServer::do_urb_unconfigure_device(Record record) {
  return do_unconfigure_device(record->Irp, true);
}

int LinuxServer::do_urb_select_configuration(Record record, const ConfigurationDescr& config) {
  const std::uint32_t irp = record->Irp;
  std::vector<std::uint8_t> descriptor;
  config.asConfigDescriptor(descriptor);
  if (descriptor.empty()) {
    Log::printf(3, "[S] %s: asConfigDescriptor() failed, irp %u", "do_urb_select_configuration",
                irp);
    return static_cast<int>(kUsbdInvalidConfigurationDescriptor);
  }
  const int value = config.configurationValue;
  const int r = do_set_configuration(value, static_cast<std::uint32_t>(config.interfaces.size()), irp);
  if (r < 0) return static_cast<int>(kUsbdSetConfigFailed);
  // Zero leaves room for recovery: the device is unconfigured, which also reopens its file, and
  // the configuration is then tried once more directly. A failed detach has already ended the
  // request above.
  if (r == 0) {
    Log::printf(7, "[S] %s(#%d) unconfigure device to recover from error", "set_configuration",
                value);
    if (int s = do_unconfigure_device(irp, false)) return s;
    if (int rc = m_proxy.set_configuration(value)) {
      Log::printf(3, "[S] %s(#%d) error #%d %s", "set_configuration", value, rc, errorText(rc));
      return static_cast<int>(kUsbdSetConfigFailed);
    }
  }
  Log::printf(7, "[S] configuration #%d selected, irp %u", value, irp);
  // Usbfs transfers need their interface claimed, and a reopened file starts without claims. An
  // index without an interface is skipped. The first failed claim ends the request, with the
  // claims before it left in place.
  for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
    const auto iface = config.getIfaceByIndex(static_cast<unsigned>(i));
    if (!iface) continue;
    if (int rc = m_proxy.disconnect_claim(iface->interfaceNumber)) {
      Log::printf(3, "[S] disconnect_claim(%u) error #%d %s, irp %u",
                  unsigned{iface->interfaceNumber}, rc, errorText(rc), irp);
      return usbd_status_from_errno(rc, false);
    }
  }
  return 0;
}

int LinuxServer::do_urb_select_interface(Record record, const InterfaceDescr& iface) {
  const std::uint32_t irp = record->Irp;
  std::vector<std::uint8_t> descriptor;
  iface.asInterfaceDescriptor(descriptor);
  if (descriptor.empty()) {
    Log::printf(3, "[S] %s: asInterfaceDescriptor() failed, irp %u", "do_urb_select_interface", irp);
    return static_cast<int>(kUsbdBadInterfaceDescriptor);
  }
  const unsigned number = iface.interfaceNumber;
  const unsigned alternate = iface.alternateSetting;
  // Claiming first takes the interface from a kernel driver that may hold it, before its alternate
  // setting is changed.
  int rc = m_proxy.disconnect_claim(number);
  if (rc != 0) {
    Log::printf(3, "[S] disconnect_claim(%u) error #%d %s, irp %u", number, rc, errorText(rc), irp);
    return usbd_status_from_errno(rc, false);
  }
  // Only a timeout is tried again. Each timed-out try, the fifth included, is followed by a
  // one-second pause, so a device that keeps timing out holds the caller for five seconds on top
  // of the timeouts themselves.
  for (int attempt = 1; attempt <= kSetInterfaceTries; ++attempt) {
    rc = m_proxy.set_interface(number, alternate);
    if (rc == 0) {
      Log::printf(7, "[S] interface %u.%u selected, irp %u", number, alternate, irp);
      return 0;
    }
    if (rc != ETIMEDOUT) break;
    usbfs::host().sleep(std::chrono::seconds(1));
  }
  Log::printf(3, "[S] set_interface(%u.%u) error #%d %s, irp %u", number, alternate, rc,
              errorText(rc), irp);
  return usbd_status_from_errno(rc, false);
}

// --- Port, bus and frame ----------------------------------------------------

bool LinuxServer::get_port_status(int& port, usb_port_status& status) {
  const auto info = pnpInfo();
  if (!info) {
    port = 0;
    Log::printf(3, "[S] %s: cannot get port number, invalid PnPInfo?", "get_port_status");
    return false;
  }
  // A cached device counts as connected and enabled without asking the hub. port keeps the value
  // passed in, so the two callers, which pass 0, trace port #0 in this case.
  if (getCachedDevice(usbfs_path(info->busnum, info->devnum)) >= 0) {
    status.wPortStatus = USB_PORT_STAT_CONNECTION | USB_PORT_STAT_ENABLE;
    status.wPortChange = 0;
    return true;
  }
  port = get_portnum(*info);
  if (port == 0) {
    Log::printf(3, "[S] %s: cannot get port number, invalid PnPInfo?", "get_port_status");
    return false;
  }
  // Otherwise the parent hub on the same bus is asked about the device's port. It is opened for
  // this one request and closed whether or not the request succeeds.
  USBDeviceProxy hub = tilo::open(usbfs_path(info->busnum, info->parent_devnum));
  if (!hub) return false;
  const int rc = hub.hub_port_status(status, port);
  if (rc != 0) {
    Log::printf(3, "[S] get hub %s port #%d status error #%d %s", hub.cpath(), port, rc,
                errorText(rc));
  }
  hub.close();
  return rc == 0;
}

std::uint32_t LinuxServer::portStatusFailure() const {
  // Without device facts (after a failed reopen) there is no device to ask
  // about, which the requester should hear as such.
  return pnpInfo() ? kStatusUnsuccessful : kStatusNoSuchDevice;
}

LinuxServer::Record LinuxServer::ioctl_usb_get_port_status(Record record) {
  constexpr std::size_t kUlong = 4;
  if (record->Data.size() != kUlong) {
    record->Status = static_cast<std::int32_t>(kStatusInvalidBufferSize);
    Log::printf(3, "[S] %s: buffer size %zu != sizeof(ULONG) %zu, irp %u",
                "ioctl_usb_get_port_status", record->Data.size(), kUlong, record->Irp);
    return record;
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(record->Data.data());
  // Zeroed before the query, so a failed request does not return the received bytes as if they
  // were a port state.
  le::put32(bytes, 0, 0);
  int port = 0;
  usb_port_status status{};
  if (!get_port_status(port, status)) {
    record->Status = static_cast<std::int32_t>(portStatusFailure());
    Log::printf(3, "[S] %s: cannot get port status, irp %u", "ioctl_usb_get_port_status",
                record->Irp);
    return record;
  }
  const bool connected = (status.wPortStatus & USB_PORT_STAT_CONNECTION) != 0;
  const bool enabled = (status.wPortStatus & USB_PORT_STAT_ENABLE) != 0;
  // Bit 1 stands for connected and bit 0 for enabled: an attached and enabled device gives 3, an
  // attached but disabled one 2, an empty port 0.
  le::put32(bytes, 0, (connected ? 2u : 0u) | (enabled ? 1u : 0u));
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] IOCTL_INTERNAL_USB_GET_PORT_STATUS: port #%d, wPortStatus %#x => "
                "USBD_PORT_CONNECTED(%d) USBD_PORT_ENABLED(%d), irp %u",
                port, unsigned{status.wPortStatus}, connected, enabled, record->Irp);
  }
  return record;
}

LinuxServer::Record LinuxServer::pnp_mn_query_pnp_device_state(Record record) {
  constexpr std::uint64_t kDisabled = 0x1;
  constexpr std::uint64_t kRemoved = 0x8;
  int port = 0;
  usb_port_status status{};
  if (!get_port_status(port, status)) {
    record->Status = static_cast<std::int32_t>(portStatusFailure());
    Log::printf(3, "[S] %s: cannot get port status, irp %u", "pnp_mn_query_pnp_device_state",
                record->Irp);
    return record;
  }
  const bool removed = (status.wPortStatus & USB_PORT_STAT_CONNECTION) == 0;
  const bool disabled = (status.wPortStatus & USB_PORT_STAT_ENABLE) == 0;
  // Starts from the flags already in the record, so bits other than 0x1 and 0x8 pass through. If
  // 0x2 comes in and the port is neither connected nor enabled, the result is 0xB; if 0x9 comes in
  // and it is both, the result is 0.
  std::uint64_t state = record->information();
  state = removed ? (state | kRemoved) : (state & ~kRemoved);
  state = disabled ? (state | kDisabled) : (state & ~kDisabled);
  record->setInformation(state);
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] IRP_MN_QUERY_PNP_DEVICE_STATE: port #%d, wPortStatus %#x => "
                "PNP_DEVICE_REMOVED(%d) PNP_DEVICE_DISABLED(%d), irp %u",
                port, unsigned{status.wPortStatus}, removed, disabled, record->Irp);
  }
  return record;
}

LinuxServer::Record LinuxServer::ioctl_usb_reset_port(Record record) {
  static constexpr const char* kName = "IOCTL_INTERNAL_USB_RESET_PORT";
  if (int rc = m_proxy.reset_device()) {
    Log::printf(3, "[S] %s: %d %s, irp %u", kName, rc, errorText(rc), record->Irp);
    record->Status = static_cast<std::int32_t>(kStatusUnsuccessful);
    return record;
  }
  if (impl::trace_urb()) Log::printf(7, "[S] %s, irp %u", kName, record->Irp);
  // The reset alone decides the status. The interfaces of the current configuration are claimed
  // again afterwards, and a failed claim is only logged. Without a current configuration there is
  // nothing to claim.
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  if (const auto config = currentConfig()) {
    for (std::size_t i = 0; i < config->interfaces.size(); ++i) {
      const auto iface = config->getIfaceByIndex(static_cast<unsigned>(i));
      if (!iface) continue;
      if (int rc = m_proxy.disconnect_claim(iface->interfaceNumber)) {
        Log::printf(3, "[S] %s: failed to claim interface %d (%d %s)", kName, static_cast<int>(i),
                    rc, errorText(rc));
      }
    }
  }
  return record;
}

// Both bus-time queries report zero: the 32-bit words at offsets 4 and 8 are cleared and the other
// data bytes go back as received. A buffer of another size is refused before anything is written.
LinuxServer::Record LinuxServer::bus_time(Record record, const char* name) {
  if (record->Data.size() != kFuncInterfaceSize) {
    record->Status = static_cast<std::int32_t>(kStatusInvalidBufferSize);
    Log::printf(3, "[S] %s: buffer size %zu != sizeof(FUNC_INTERFACE) %zu, irp %u", name,
                record->Data.size(), kFuncInterfaceSize, record->Irp);
    return record;
  }
  auto* bytes = reinterpret_cast<std::uint8_t*>(record->Data.data());
  le::put32(bytes, 4, 0);
  le::put32(bytes, 8, 0);
  if (impl::trace_urb()) Log::printf(7, "[S] %s: %u, irp %u", name, 0u, record->Irp);
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

LinuxServer::Record LinuxServer::FI_QueryBusTime(Record record) {
  return bus_time(std::move(record), "FI_QueryBusTime");
}

LinuxServer::Record LinuxServer::FI_QueryBusTimeEx(Record record) {
  return bus_time(std::move(record), "FI_QueryBusTimeEx");
}

LinuxServer::Record LinuxServer::urb_get_current_frame_number(Record record) {
  setUrbStatus(record, static_cast<int>(kUsbdSuccess));
  Urb urb = getURB(*record, "urb_get_current_frame_number");
  if (!urb.valid()) return record;
  const std::size_t size = urb.isX64() ? 32 : 20;
  const std::size_t frameNumber = urb.isX64() ? 24 : 16;
  // The URB's own length and the record's data size must both match the layout before the frame
  // number, reported as 0, is written: at 24 of 32 bytes on x64, at 16 of 20 on x86.
  if (urb.Length() == size && record->Data.size() == size) {
    urb.put32(frameNumber, 0);
    if (impl::trace_urb()) {
      Log::printf(7, "[S] URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: %u, irp %u", 0u, record->Irp);
    }
  } else {
    Log::printf(3, "[S] %s: invalid header/buffer size %zu, irp %u",
                "urb_get_current_frame_number", record->Data.size(), record->Irp);
  }
  return record;
}

// --- Plug and play ----------------------------------------------------------

LinuxServer::Record LinuxServer::pnp_mn_start_device(Record record) {
  if (impl::trace_urb()) Log::printf(7, "[S] IRP_MN_START_DEVICE, irp %u", record->Irp);
  // Reopening closes whatever is still open, so a repeated start begins from a closed device.
  // ENODEV, as when the PnP info cannot be read, is answered as a device that does not exist,
  // other errors as a plain failure.
  const int rc = reopen_device();
  if (rc != 0) {
    Log::printf(3, "[S] Cannot start device id %#x: %s", deviceId(), errorText(rc));
    record->Status = static_cast<std::int32_t>(rc == ENODEV ? kStatusDeviceDoesNotExist
                                                            : kStatusUnsuccessful);
  } else {
    record->Status = static_cast<std::int32_t>(kStatusSuccess);
  }
  return record;
}

LinuxServer::Record LinuxServer::pnp_mn_remove_device(Record record) {
  if (impl::trace_urb()) Log::printf(7, "[S] IRP_MN_REMOVE_DEVICE, irp %u", record->Irp);
  // Waiting requests are answered inside this call, hence before this record is returned. The
  // server itself stays, and a later start request can open the device again.
  close_device();
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

LinuxServer::Record LinuxServer::pnp_mn_cancel_remove_device(Record record) {
  if (impl::trace_urb()) Log::printf(7, "[S] IRP_MN_CANCEL_REMOVE_DEVICE, irp %u", record->Irp);
  // A failure here is only logged and the answer is still success; the device then stays closed
  // until a later request opens it.
  if (int rc = reopen_device()) {
    Log::printf(3, "[S] Cannot start device id %#x: %s", deviceId(), errorText(rc));
  }
  record->Status = static_cast<std::int32_t>(kStatusSuccess);
  return record;
}

// --- Hub descriptor and synchronous control ---------------------------------

int LinuxServer::get_hub_descriptor(UsbHubDescriptor& out) {
  // Cleared first so that a failure leaves zeros for the caller. Missing PnP info gives ENODATA, a
  // hub that cannot be opened ENODEV.
  out = UsbHubDescriptor{};
  const auto info = pnpInfo();
  if (!info) return ENODATA;
  USBDeviceProxy hub = tilo::open(usbfs_path(info->busnum, info->parent_devnum));
  if (!hub) return ENODEV;
  usb_hub_descriptor descriptor{};
  const int rc = hub.hub_descriptor(descriptor, true);
  if (rc == 0) {
    // Read by byte position because the descriptor is packed and little-endian: bytes E0 00 at
    // offset 3 give characteristics 0x00E0 on a host of either byte order.
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&descriptor);
    out.bDescriptorLength = raw[0];
    out.bDescriptorType = raw[1];
    out.bNumberOfPorts = raw[2];
    out.wHubCharacteristics = le::get16(raw, 3);
    out.bPowerOnToPowerGood = raw[5];
    out.bHubControlCurrent = raw[6];
  }
  hub.close();
  return rc;
}

// Waits for the transfer to end, unlike the requests completed by the reaper. data must have room
// for setup.wLength bytes, since usbfs may read or write that many. transferred is set only on
// success.
int LinuxServer::do_sync_control_transfer(const usb_ctrlrequest& setup, void* data,
                                          int& transferred) {
  usbdevfs_ctrltransfer transfer{};
  transfer.bRequestType = setup.bRequestType;
  transfer.bRequest = setup.bRequest;
  transfer.wValue = setup.wValue;
  transfer.wIndex = setup.wIndex;
  transfer.wLength = setup.wLength;
  transfer.timeout = kControlTimeoutMs;
  transfer.data = data;
  const int rc = m_proxy.submit(transfer);
  // A negative result leaves its reason in errno, which has to be read before another call can
  // change it.
  if (rc < 0) return errno;
  transferred = rc;
  return 0;
}

}  // namespace tilo
