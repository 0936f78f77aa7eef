// Internal hub IOCTLs and bus-interface calls, answered from the device facts.
#include "usb/engine/server/hub_ioctl.h"

#include <cstring>
#include <string>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/server/server.h"

namespace tilo {

namespace {

// USB_NODE_INFORMATION: NodeType, the hub descriptor, HubIsBusPowered.
constexpr std::size_t kHubDescriptorOffset = 4;
// The node type takes 4 bytes and the hub descriptor 71, so this flag is byte 75, the last of the
// 76.
constexpr std::size_t kHubIsBusPoweredOffset = 75;
static_assert(kHubDescriptorOffset + UsbHubDescriptor::kWireSize == kHubIsBusPoweredOffset);
static_assert(kHubIsBusPoweredOffset + 1 == kUsbNodeInformationSize);
// Seven fixed bytes come before the mask, which leaves 64 of the 71 for it. get_node_information
// copies the whole array, so a larger one would run over the bus-powered flag.
static_assert(7 + sizeof(UsbHubDescriptor{}.bRemoveAndPowerMask) == UsbHubDescriptor::kWireSize);

// The pointer goes into the record's own buffer, so writes through it edit the answer in place.
// Fetch it again after Data is replaced.
std::uint8_t* dataBytes(WUNP_common& record) {
  return reinterpret_cast<std::uint8_t*>(record.Data.data());
}

// The status constants are unsigned while the record field is signed; codes with the top bit set
// are stored as negative numbers.
void setStatus(WUNP_common& record, std::uint32_t status) {
  record.Status = static_cast<std::int32_t>(status);
}

// The rows that need the device facts answer this when they are gone (after
// a failed reopen) instead of reading empty facts.
Server::Record answerNoFacts(Server::Record record, const char* name) {
  Log::printf(3, "[S] %s: no device facts, irp %u", name, record->Irp);
  setStatus(*record, kStatusNoSuchDevice);
  return record;
}

}  // namespace

// The callers divide by 1000 for the Mbit/s in their traces, but the structures they fill carry
// the kbit/s value as it is.
int get_bus_bandwidth(int speed) {
  switch (speed) {
    // An unknown speed gets the high-speed figure instead of 0. FI_QueryBusInformation relies on
    // this when the device facts are gone, and each such call leaves this log line.
    case USB_SPEED_UNKNOWN:
      Log::printf(3, "[S] %s(%d): invalid argument, %#x will be returned", "get_bus_bandwidth", 0,
                  500000);
      return 500000;
    case USB_SPEED_LOW: return 1500;
    case USB_SPEED_FULL: return 12000;
    case USB_SPEED_HIGH: return 500000;
    case USB_SPEED_WIRELESS: return 500000;
    case USB_SPEED_SUPER: return 5000000;
    case USB_SPEED_SUPER_PLUS: return 10000000;
    default: return 0;
  }
}

// --- Row families -------------------------------------------------------------

#define CORVANE_ROW(row, family, text) \
  Server::Record Server::row(Record record) { return family(record, text); }
// Each row defines a whole Server method that hands the record and a printable name to its family
// function, which makes the answer. A new row also needs its declaration in the Server class.
CORVANE_ROW(ioctl_usb_get_roothub_pdo, answerNotImplemented, "IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO")
CORVANE_ROW(ioctl_usb_enable_port, answerNotImplemented, "IOCTL_INTERNAL_USB_ENABLE_PORT")
CORVANE_ROW(ioctl_usb_get_hub_count, answerNotImplemented, "IOCTL_INTERNAL_USB_GET_HUB_COUNT")
CORVANE_ROW(ioctl_usb_cycle_port, answerNotImplemented, "IOCTL_INTERNAL_USB_CYCLE_PORT")
CORVANE_ROW(ioctl_usb_get_hub_name, answerNotImplemented, "IOCTL_INTERNAL_USB_GET_HUB_NAME")
CORVANE_ROW(ioctl_usb_record_failure, answerNotImplemented, "IOCTL_INTERNAL_USB_RECORD_FAILURE")
CORVANE_ROW(ioctl_usb_get_device_config_info, answerNotImplemented, "USB_GET_HUB_CONFIG_INFO")
CORVANE_ROW(urb_open_static_streams, answerNotImplemented, "URB_FUNCTION_OPEN_STATIC_STREAMS")
CORVANE_ROW(urb_close_static_streams, answerNotImplemented, "URB_FUNCTION_CLOSE_STATIC_STREAMS")
CORVANE_ROW(urb_bulk_or_interrupt_transfer_using_chained_mdl, answerNotImplemented,
            "URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER_USING_CHAINED_MDL")
CORVANE_ROW(urb_isoch_transfer_using_chained_mdl, answerNotImplemented,
            "URB_FUNCTION_ISOCH_TRANSFER_USING_CHAINED_MDL")

CORVANE_ROW(ioctl_usb_get_busguid_info, answerNotSupported, "USB_GET_BUSGUID_INFO")
CORVANE_ROW(ioctl_usb_get_parent_hub_info, answerNotSupported, "USB_GET_PARENT_HUB_INFO")
CORVANE_ROW(ioctl_usb_get_device_handle, answerNotSupported, "USB_GET_DEVICE_HANDLE")
CORVANE_ROW(ioctl_usb_get_device_handle_ex, answerNotSupported, "USB_GET_DEVICE_HANDLE_EX")
CORVANE_ROW(ioctl_usb_get_tt_device_handle, answerNotSupported, "USB_GET_TT_DEVICE_HANDLE")
CORVANE_ROW(ioctl_usb_notify_idle_ready, answerNotSupported, "USB_IDLE_NOTIFICATION_EX")
CORVANE_ROW(ioctl_usb_req_global_suspend, answerNotSupported, "USB_REQ_GLOBAL_SUSPEND")
CORVANE_ROW(ioctl_usb_req_global_resume, answerNotSupported, "USB_REQ_GLOBAL_RESUME")

CORVANE_ROW(FI_NULL, answerSuccess, "FI_NULL")
CORVANE_ROW(FI_InterfaceReference, answerSuccess, "InterfaceReference")
CORVANE_ROW(FI_InterfaceDereference, answerSuccess, "InterfaceDereference")
CORVANE_ROW(FI_USBCAMD_InterfaceReference, answerSuccess, "USBCAMD_InterfaceReference")
CORVANE_ROW(FI_USBCAMD_InterfaceDereference, answerSuccess, "USBCAMD_InterfaceDereference")
#undef CORVANE_ROW

// --- Internal IOCTLs ----------------------------------------------------------

Server::Record Server::ioctl_usb_submit_idle_notification(Record record) {
  // The request is completed at once with success; nothing here keeps it pending or waits for the
  // device to become idle.
  if (impl::trace_urb()) {
    Log::printf(7, "[S] IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, irp %u", record->Irp);
  }
  setStatus(*record, kStatusSuccess);
  return record;
}

Server::Record Server::ioctl_usb_get_bus_info(Record record) {
  // Failure is set first, so the two early returns below carry it without setting it themselves.
  // Success replaces it as the last step.
  setStatus(*record, kStatusUnsuccessful);
  // The exact size of 16 bytes is what allows the four 32-bit fields at offsets 0, 4, 8 and 12 to
  // be accessed without further checks.
  if (record->Data.size() != kUsbBusNotificationSize) {
    Log::printf(3, "[S] USB_GET_BUS_INFO: buf.size %zu != USB_BUS_NOTIFICATION(%zu), irp %u",
                record->Data.size(), kUsbBusNotificationSize, record->Irp);
    return record;
  }
  std::uint8_t* out = dataBytes(*record);
  const std::uint32_t type = le::get32(out, 0);
  if (type != kAcquireBusInfo) {
    Log::printf(3, "[S] USB_GET_BUS_INFO: NotificationType(%d) != AcquireBusInfo, irp %u",
                static_cast<int>(type), record->Irp);
    return record;
  }
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  if (!info) return answerNoFacts(record, "USB_GET_BUS_INFO");
  const int total = get_bus_bandwidth(info->speed);
  // The length is in bytes of UTF-16, not in characters: a name of 20 ASCII letters gives 40. The
  // terminator that ioctl_usb_get_controller_name adds is not part of it.
  const std::uint32_t nameLength =
      static_cast<std::uint32_t>(to_utf16le_buffer(info->root_hub_product).size());
  le::put32(out, 4, static_cast<std::uint32_t>(total));
  // Consumed bandwidth is reported as 0, and the trace prints the same constant.
  le::put32(out, 8, 0);
  le::put32(out, 12, nameLength);
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] USB_GET_BUS_INFO(NotificationType %d, TotalBandwidth %d Mbit/s, "
                "ConsumedBandwidth %d Mbit/s, ControllerNameLength %d), irp %u",
                static_cast<int>(type), total / 1000, 0, static_cast<int>(nameLength),
                record->Irp);
  }
  setStatus(*record, kStatusSuccess);
  return record;
}

Server::Record Server::ioctl_usb_get_controller_name(Record record) {
  // There is no size check as in the neighbouring calls, because the incoming data is replaced as
  // a whole and not written in place.
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  if (!info) return answerNoFacts(record, "USB_GET_CONTROLLER_NAME");
  if (impl::trace_urb()) {
    Log::printf(7, "[S] USB_GET_CONTROLLER_NAME(%s), irp %u", info->root_hub_product.c_str(),
                record->Irp);
  }
  std::string name = info->root_hub_product;
  // The zero is added before the conversion, so that it is widened together with the text and ends
  // the UTF-16 name.
  name.push_back('\0');
  record->Data = to_utf16le_buffer(name);
  setStatus(*record, kStatusSuccess);
  return record;
}

Server::Record Server::ioctl_usb_get_topology_address(Record record) {
  if (record->Data.size() != kUsbTopologyAddressSize) {
    setStatus(*record, kStatusUnsuccessful);
    Log::printf(3, "[S] %s: buf.size %zu != USB_TOPOLOGY_ADDRESS(%zu), irp %u",
                "ioctl_usb_get_topology_address", record->Data.size(), kUsbTopologyAddressSize,
                record->Irp);
    return record;
  }
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  if (!info) return answerNoFacts(record, "ioctl_usb_get_topology_address");
  // Clearing the buffer wipes what the caller sent and leaves the PCI bus, device and function
  // numbers at 0, the values the trace below prints for them. It has to come before the port
  // numbers are written.
  record->Data.fillZero();
  std::uint8_t* out = dataBytes(*record);
  le::put16(out, 16, static_cast<std::uint16_t>(info->RootHubPortNumber));
  std::string ports;
  // Five 16-bit ports follow the root port at offset 16: the first goes to 18, the last to 26, so
  // the final byte written is 27 of 32.
  for (std::size_t i = 0; i < 5; ++i) {
    le::put16(out, 18 + 2 * i, static_cast<std::uint16_t>(info->HubPortNumber[i]));
    // Unused levels hold 0 and are left out of the trace text, though they are still written to
    // the answer. Ports 2, 3, 0, 0, 0 are printed as "2.3".
    if (info->HubPortNumber[i] != 0) {
      if (i > 0) ports += '.';
      ports += std::to_string(info->HubPortNumber[i] & 0xFFFF);
    }
  }
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] USB_GET_TOPOLOGY_ADDRESS(PciBusNumber %d, PciDeviceNumber %d, "
                "PciFunctionNumber %d, RootHubPortNumber %d, HubPortNumber[%s]), irp %u",
                0, 0, 0, info->RootHubPortNumber & 0xFFFF, ports.c_str(), record->Irp);
  }
  setStatus(*record, kStatusSuccess);
  return record;
}

Server::Record Server::get_node_information(Record record) {
  static const char* const kName = "USB_NODE_INFORMATION";
  // An exact size is required because the code below writes up to byte 75 without checking again.
  if (record->Data.size() != kUsbNodeInformationSize) {
    Log::printf(3, "[S] %s: buffer size %zu != sizeof(USB_NODE_INFORMATION) %zu, irp %u", kName,
                record->Data.size(), kUsbNodeInformationSize, record->Irp);
    setStatus(*record, kStatusInvalidBufferSize);
    return record;
  }
  // From here on failure is the default. The branches that return early for a descriptor error, a
  // device that is not composite or an unexpected node type rely on it.
  setStatus(*record, kStatusUnsuccessful);
  std::uint8_t* out = dataBytes(*record);
  const std::uint32_t nodeType = le::get32(out, 0);
  if (nodeType == 0) {
    // The flag is written before the descriptor is fetched, so it is set in the buffer even when
    // the fetch fails and the status reports failure.
    out[kHubIsBusPoweredOffset] = 1;
    UsbHubDescriptor hub;
    // The error is a positive errno-style number, as strerror expects; zero means that hub has
    // been filled.
    const int error = get_hub_descriptor(hub);
    if (error != 0) {
      Log::printf(3, "[S] %s[UsbHub]: error %d %s, irp %u", kName, error, std::strerror(error),
                  record->Irp);
      return record;
    }
    // Fields go one by one to their wire offsets, since the C++ struct may hold padding. The
    // 16-bit characteristics land on the odd offset 7, through a helper that writes little-endian
    // bytes.
    out[4] = hub.bDescriptorLength;
    out[5] = hub.bDescriptorType;
    out[6] = hub.bNumberOfPorts;
    le::put16(out, 7, hub.wHubCharacteristics);
    out[9] = hub.bPowerOnToPowerGood;
    out[10] = hub.bHubControlCurrent;
    // The 64 mask bytes fill offsets 11 to 74 and end just before the bus-powered flag at 75.
    std::memcpy(out + 11, hub.bRemoveAndPowerMask.data(), hub.bRemoveAndPowerMask.size());
    if (impl::trace_urb()) {
      char text[200];
      std::snprintf(text, sizeof text,
                    "bDescriptorLength %u, bDescriptorType %#x, bNumberOfPorts %u, "
                    "wHubCharacteristics %#x, bPowerOnToPowerGood %u, bHubControlCurrent %u",
                    hub.bDescriptorLength, hub.bDescriptorType, hub.bNumberOfPorts,
                    hub.wHubCharacteristics, hub.bPowerOnToPowerGood, hub.bHubControlCurrent);
      Log::printf(7, "[S] %s[UsbHub]: %s, irp %u", kName, text, record->Irp);
    }
  } else if (nodeType == 1) {
    // This node type describes the parent of a composite device's interfaces, so a device that is
    // not composite keeps the failure status set above.
    const std::shared_ptr<const PnPInfo> info = pnpInfo();
    if (!info) return answerNoFacts(record, kName);
    if (!info->composite) {
      Log::printf(3, "[S] %s[UsbMIParent]: composite device expected, irp %u", kName, record->Irp);
      return record;
    }
    // The interface count shares offset 4 with the hub descriptor of the other node type; the
    // remaining bytes stay as they were received.
    le::put32(out, 4, static_cast<std::uint32_t>(info->bNumInterfaces));
    if (impl::trace_urb()) {
      Log::printf(7, "[S] %s[UsbMIParent]: NumberOfInterfaces %d, irp %u", kName,
                  info->bNumInterfaces, record->Irp);
    }
  } else {
    Log::printf(3, "[S] %s: unexpected NodeType %d, irp %u", kName, static_cast<int>(nodeType),
                record->Irp);
    return record;
  }
  // Both accepted node types come through here. The information value is the full structure size
  // of 76, however few bytes were filled, and failed requests return before it is set.
  record->setInformation(kUsbNodeInformationSize);
  setStatus(*record, kStatusSuccess);
  return record;
}

// --- Bus-interface calls --------------------------------------------------------
// The route has checked that the data holds the 48-byte call header.

Server::Record Server::FI_GetUSBDIVersion(Record record) {
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  std::uint32_t version = 0;
  std::uint32_t supported = 0;
  // With any other size the buffer is left alone, both versions stay 0 for the trace, and the call
  // fails as an invalid parameter.
  if (record->Data.size() == kFuncInterfaceSize) {
    version = kUsbdiVersion;
    // Missing device facts are no error here: the call still succeeds and reports 0x200, the BCD
    // form of USB 2.0. The trace marks this case.
    supported = info ? static_cast<std::uint32_t>(info->root_hub_bcdUSB) : 0x200;
    std::uint8_t* out = dataBytes(*record);
    le::put32(out, 4, version);
    le::put32(out, 8, supported);
    le::put32(out, 12, 0);
    setStatus(*record, kStatusSuccess);
  } else {
    setStatus(*record, kStatusInvalidParameter);
  }
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] GetUSBDIVersion%s: USBDI_Version %d, Supported_USB_Version %d, "
                "HcdCapabilities %d, irp %u",
                info ? "" : "(PnP info absent!)", static_cast<int>(version),
                static_cast<int>(supported), 0, record->Irp);
  }
  return record;
}

Server::Record Server::FI_IsDeviceHighSpeed(Record record) {
  if (record->Data.size() != kFuncInterfaceSize) {
    if (impl::trace_urb()) {
      Log::printf(7, "[S] IsDeviceHighSpeed: buffer size %zu != sizeof(FUNC_INTERFACE) %zu, irp %u",
                  record->Data.size(), kFuncInterfaceSize, record->Irp);
    }
    setStatus(*record, kStatusInvalidParameter);
    return record;
  }
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  // Without device facts the call still succeeds, with both results 0. The facts are tested again
  // in the next two lines, so a missing record is never taken for a real speed.
  const int speed = info ? static_cast<int>(info->speed) : 0;
  // The comparison relies on the order of the Linux speed values: high speed and everything above
  // it give 1, so a SuperSpeed device counts as high speed too. The exact speed goes into the
  // second field.
  const std::uint32_t highSpeed = info && speed > USB_SPEED_FULL ? 1 : 0;
  const std::uint32_t winSpeed = info ? static_cast<std::uint32_t>(speed_linux2win(speed)) : 0;
  std::uint8_t* out = dataBytes(*record);
  le::put32(out, 4, highSpeed);
  le::put32(out, 8, winSpeed);
  if (impl::trace_urb()) {
    Log::printf(7, "[S] IsDeviceHighSpeed => %d, %s speed => USB_DEVICE_SPEED(%d), irp %u",
                static_cast<int>(highSpeed), get_speed_str(speed), static_cast<int>(winSpeed),
                record->Irp);
  }
  setStatus(*record, kStatusSuccess);
  return record;
}

Server::Record Server::FI_QueryBusInformation(Record record) {
  // Only the minimum is checked here, since a result buffer follows the header. The exact total
  // depends on the level and is checked for each one below.
  if (record->Data.size() < kFuncInterfaceSize) {
    setStatus(*record, kStatusInvalidParameter);
    return record;
  }
  std::uint8_t* out = dataBytes(*record);
  const std::size_t size = record->Data.size();
  const std::uint32_t level = le::get32(out, 4);
  const std::uint32_t bufferLength = le::get32(out, 12);
  const std::shared_ptr<const PnPInfo> info = pnpInfo();
  // Absent facts lead to the unknown speed, which yields 500000, so the query can still be
  // answered.
  const int bandwidth = get_bus_bandwidth(info ? info->speed : USB_SPEED_UNKNOWN);
  // 64-bit: a BufferLength near 4 GiB must not wrap around to a small size.
  const std::uint64_t expectedSize = std::uint64_t{bufferLength} + kFuncInterfaceSize;

  // Level 0 returns two 32-bit numbers, hence 8 bytes after the 48-byte header, 56 in total. Any
  // other length falls through to the refusal at the end.
  if (level == 0 && bufferLength == 8 && size == kFuncInterfaceSize + 8) {
    le::put32(out, 48, static_cast<std::uint32_t>(bandwidth));
    le::put32(out, 52, 0);
    if (impl::trace_urb()) {
      Log::printf(7,
                  "[S] QueryBusInformation(Level %d, BufferLength %u) -> TotalBandwidth %d "
                  "Mbit/s, ConsumedBandwidth %d Mbit/s; buf %zu, irp %u",
                  0, 8u, bandwidth / 1000, 0, size, record->Irp);
    }
    // The header carries the call's own outcome, the length at offset 16 and the result at 20,
    // separately from the record's status. A successful answer sets both.
    le::put32(out, 16, 8);
    le::put32(out, 20, kStatusSuccess);
    setStatus(*record, kStatusSuccess);
    return record;
  }
  // Level 1 adds a name length and the name to the two numbers. The minimum of 16 covers the fixed
  // writes up to offset 61, and the size match proves that BufferLength bytes really follow the
  // header.
  if (level == 1 && bufferLength >= 16 && size == expectedSize) {
    le::put32(out, 48, static_cast<std::uint32_t>(bandwidth));
    le::put32(out, 52, 0);
    const std::string product = info ? info->root_hub_product : std::string();
    const buffer name = to_utf16le_buffer(product);
    // With an empty name this value stands, so the whole buffer is reported as used; otherwise the
    // computed length replaces it.
    std::uint32_t actualLength = bufferLength;
    if (name.empty()) {
      le::put32(out, 56, 0);
      le::put16(out, 60, 0);
    } else {
      // Twelve bytes precede the name: total, consumed and name length, 4 each. A name of 20 ASCII
      // letters takes 40 bytes, so 52 are needed, and a BufferLength of 48 is refused below.
      const std::uint64_t needed = std::uint64_t{name.size()} + 12;
      actualLength = static_cast<std::uint32_t>(needed);
      if (needed > bufferLength) {
        // The caller learns the length it needs from the header and can ask again with a larger
        // buffer. The header says the buffer is too small, while the record's status is the
        // invalid-size code.
        le::put32(out, 16, actualLength);
        le::put32(out, 20, kStatusBufferTooSmall);
        if (impl::trace_urb()) {
          Log::printf(7,
                      "[S] QueryBusInformation(Level %d, BufferLength %u, ActualLength %u): "
                      "buffer too small or wrong level; buf %zu, hdr %zu, irp %u",
                      static_cast<int>(level), bufferLength, actualLength, size,
                      kFuncInterfaceSize, record->Irp);
        }
        setStatus(*record, kStatusInvalidBufferSize);
        return record;
      }
      // The check above ensures that the name fits: it starts at 48 + 12 = 60 and ends within
      // BufferLength. No terminator is written, so the reader has to go by the length at offset
      // 56.
      std::memcpy(out + 60, name.data(), name.size());
      le::put32(out, 56, static_cast<std::uint32_t>(name.size()));
    }
    if (impl::trace_urb()) {
      Log::printf(7,
                  "[S] QueryBusInformation(Level %u, BufferLength %u, ActualLength %u) -> "
                  "TotalBandwidth %d Mbit/s, ConsumedBandwidth %d Mbit/s, ControllerName "
                  "'%s'(len %zu), buf %zu, irp %u",
                  level, bufferLength, actualLength, bandwidth / 1000, 0, product.c_str(),
                  name.size(), size, record->Irp);
    }
    le::put32(out, 16, actualLength);
    le::put32(out, 20, kStatusSuccess);
    setStatus(*record, kStatusSuccess);
    return record;
  }
  // Unknown levels and sizes that don't match end here. The header's length and result fields keep
  // what the caller sent; the record's status alone tells of the failure.
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] QueryBusInformation(Level %d, BufferLength %u, ActualLength %u): buffer too "
                "small or wrong level; buf %zu, hdr %zu, irp %u",
                static_cast<int>(level), bufferLength, bufferLength, size, kFuncInterfaceSize,
                record->Irp);
  }
  setStatus(*record, kStatusInvalidBufferSize);
  return record;
}

Server::Record Server::FI_QueryControllerType(Record record) {
  if (record->Data.size() != kFuncInterfaceSize) {
    setStatus(*record, kStatusInvalidParameter);
    Log::printf(3, "[S] QueryControllerType: wrong buffer size %zu, irp %u", record->Data.size(),
                record->Irp);
    return record;
  }
  std::uint8_t* out = dataBytes(*record);
  // These identifiers are reported when there are no device facts. The programming interface then
  // stays 0x00, the same code as for a UHCI controller below.
  std::uint16_t vendor = 0x8086;
  std::uint16_t device = 0x7112;
  std::uint8_t revision = 0;
  std::uint8_t progIf = 0;
  if (const std::shared_ptr<const PnPInfo> info = pnpInfo()) {
    // The PCI fields are filled from the root hub's USB identifiers, cut to the width of each
    // field.
    vendor = static_cast<std::uint16_t>(info->root_hub_vid);
    device = static_cast<std::uint16_t>(info->root_hub_pid);
    revision = static_cast<std::uint8_t>(info->root_hub_rev);
    const char* expected = nullptr;
    // The root hub's product ID selects the programming interface: 1 gives 0x00, 2 gives 0x20 and
    // 0 gives 0x10. Any other ID, 3 for example, keeps 0x00 and is logged.
    switch (info->root_hub_pid) {
      case 1: progIf = 0x00; expected = "UHCI Host Controller"; break;
      case 2: progIf = 0x20; expected = "EHCI Host Controller"; break;
      case 0: progIf = 0x10; expected = "OHCI Host Controller"; break;
      default: break;
    }
    const std::string& name = info->root_hub_product;
    if (expected) {
      // The name serves as a cross-check for the log and does not change the answer.
      if (name != expected) {
        Log::printf(3, "[S] USB Controller name '%s', expected '%s'", name.c_str(), expected);
      }
    } else {
      Log::printf(3, "[S] Unexpected product ID %d '%s' of USB Controller", info->root_hub_pid,
                  name.c_str());
      if (!name.empty()) {
        Log::printf(3, "[S] USB Controller name '%s', expected '%s'", name.c_str(), "");
      }
    }
  }
  le::put32(out, 4, kHcdiOptionFlags);
  le::put16(out, 8, vendor);
  le::put16(out, 10, device);
  out[12] = 0x0C;  // PciClass: serial bus controller
  out[13] = 0x03;  // PciSubClass: USB
  out[14] = revision;
  out[15] = progIf;
  le::put32(out, 16, 0);
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] QueryControllerType: HcdiOptionFlags %d, PciVendorId %d, PciDeviceId %d, "
                "PciClass %d, PciSubClass %d, PciRevisionId %d, PciProgIf %d, irp %u",
                static_cast<int>(kHcdiOptionFlags), vendor, device, 0x0C, 0x03, revision, progIf,
                record->Irp);
  }
  setStatus(*record, kStatusSuccess);
  return record;
}

// Refused whatever the data holds, so there is no size check; the buffer goes back unchanged.
Server::Record Server::FI_SubmitIsoOutUrb(Record record) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] SubmitIsoOutUrb: not implemented in WinAPI, irp %u", record->Irp);
  }
  setStatus(*record, kStatusNotSupported);
  return record;
}

Server::Record Server::FI_EnumLogEntry(Record record) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] EnumLogEntry: not supported in WinAPI, irp %u", record->Irp);
  }
  if (record->Data.size() != kFuncInterfaceSize) {
    setStatus(*record, kStatusInvalidParameter);
    return record;
  }
  std::uint8_t* out = dataBytes(*record);
  // Clears offsets 4 to 19, which ends right before the result field at 20. No bytes of the
  // request are handed back there as if they were log data.
  std::memset(out + 4, 0, 16);
  le::put32(out, 20, kStatusNotSupported);
  setStatus(*record, kStatusNotSupported);
  return record;
}

// The camera-interface calls are refused: with the expected size the result
// field says so too.
namespace {

// A true expectedSize must imply that the full header is present, as it does in each caller,
// because the write at offset 4 has no check of its own. That write replaces an input field, so
// callers read and log their arguments first.
Server::Record refuseCameraCall(Server::Record record, bool expectedSize) {
  if (expectedSize) le::put32(dataBytes(*record), 4, kStatusInvalidParameter);
  setStatus(*record, kStatusInvalidParameter);
  return record;
}

}  // namespace

Server::Record Server::FI_USBCAMD_WaitOnDeviceEvent(Record record) {
  if (record->Data.size() < kFuncInterfaceSize) {
    setStatus(*record, kStatusInvalidParameter);
    return record;
  }
  const std::uint8_t* in = dataBytes(*record);
  const std::uint32_t length = le::get32(in, 8);
  // The sum is made in 64 bits, so a huge length is not wrapped: 0xFFFFFFF0 + 48 stays 0x100000020
  // and cannot equal a small record size.
  const bool expected = record->Data.size() == std::uint64_t{length} + kFuncInterfaceSize;
  if (expected) {
    Log::printf(3,
                "[S] USBCAMD_WaitOnDeviceEvent: PipeIndex %u, BufferLength %u, LoopBack %d, "
                "EventComplete %#llx, EventContext %#llx, not implemented, irp %u",
                le::get32(in, 4), length, le::get32(in, 20) != 0 ? 1 : 0,
                static_cast<unsigned long long>(le::get64(in, 24)),
                static_cast<unsigned long long>(le::get64(in, 32)), record->Irp);
  } else {
    Log::printf(3, "[S] USBCAMD_WaitOnDeviceEvent: invalid buf.size %zu, BufferLength %u, irp %u",
                record->Data.size(), length, record->Irp);
  }
  return refuseCameraCall(record, expected);
}

Server::Record Server::FI_USBCAMD_BulkReadWrite(Record record) {
  if (record->Data.size() < kFuncInterfaceSize) {
    setStatus(*record, kStatusInvalidParameter);
    return record;
  }
  // The length and the two 64-bit values sit at the same offsets as in
  // FI_USBCAMD_WaitOnDeviceEvent; there is no loop-back flag to log.
  const std::uint8_t* in = dataBytes(*record);
  const std::uint32_t length = le::get32(in, 8);
  const bool expected = record->Data.size() == std::uint64_t{length} + kFuncInterfaceSize;
  if (expected) {
    Log::printf(3,
                "[S] USBCAMD_BulkReadWrite: PipeIndex %u, BufferLength %u, CommandComplete "
                "%#llx, CommandContext %#llx, not implemented, irp %u",
                le::get32(in, 4), length, static_cast<unsigned long long>(le::get64(in, 24)),
                static_cast<unsigned long long>(le::get64(in, 32)), record->Irp);
  } else {
    Log::printf(3, "[S] USBCAMD_BulkReadWrite: invalid buf.size %zu, BufferLength %u, irp %u",
                record->Data.size(), length, record->Irp);
  }
  return refuseCameraCall(record, expected);
}

Server::Record Server::FI_USBCAMD_SetIsoPipeState(Record record) {
  // This call has no trailing buffer, so the header size is the one accepted size. The flags are
  // read only after that test, as a shorter record might not hold them.
  const bool expected = record->Data.size() == kFuncInterfaceSize;
  if (expected) {
    const std::uint32_t flags = le::get32(dataBytes(*record), 4);
    // Flags above 1 are marked as invalid in the log, but the refusal is the same for every value.
    Log::printf(3, "[S] USBCAMD_SetIsoPipeState: PipeStateFlags %u%s, not implemented, irp %u",
                flags, flags > 1 ? "(invalid)" : "", record->Irp);
  } else {
    Log::printf(3, "[S] USBCAMD_SetIsoPipeState: invalid buf.size %zu, irp %u", record->Data.size(),
                record->Irp);
  }
  return refuseCameraCall(record, expected);
}

Server::Record Server::FI_USBCAMD_CancelBulkReadWrite(Record record) {
  // The size test guards both the read of the pipe index here and the write of the result over it
  // in refuseCameraCall.
  const bool expected = record->Data.size() == kFuncInterfaceSize;
  if (expected) {
    Log::printf(3, "[S] USBCAMD_CancelBulkReadWrite: PipeIndex %u, not implemented, irp %u",
                le::get32(dataBytes(*record), 4), record->Irp);
  } else {
    Log::printf(3, "[S] USBCAMD_CancelBulkReadWrite: invalid buf.size %zu, irp %u",
                record->Data.size(), record->Irp);
  }
  return refuseCameraCall(record, expected);
}

Server::Record Server::FI_USBCAMD_SetVideoFormat(Record record) {
  if (record->Data.size() < kFuncInterfaceSize) {
    setStatus(*record, kStatusInvalidParameter);
    return record;
  }
  // The length is at offset 4 here, not 8 as in the bulk and event calls. The refusal overwrites
  // that field, so it is read beforehand.
  const std::uint32_t length = le::get32(dataBytes(*record), 4);
  const bool expected = record->Data.size() == std::uint64_t{length} + kFuncInterfaceSize;
  if (expected) {
    Log::printf(3, "[S] USBCAMD_SetVideoFormat: not implemented, irp %u", record->Irp);
  } else {
    Log::printf(3, "[S] USBCAMD_SetVideoFormat: invalid buf.size %zu, irp %u", record->Data.size(),
                record->Irp);
  }
  return refuseCameraCall(record, expected);
}

Server::Record Server::FI_IsochOutTimer(Record record) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] %s: timeout %d, irp %u", "FI_IsochOutTimer",
                static_cast<int>(record->Information[0]), record->Irp);
  }
  // The size alone decides the status. No timer is started for either outcome, and the message
  // below is logged each time.
  setStatus(*record, record->Data.size() == kFuncInterfaceSize ? kStatusSuccess
                                                               : kStatusInvalidParameter);
  Log::printf(3, "[S] %s: this function should be sent to client only", "FI_IsochOutTimer");
  return record;
}

}  // namespace tilo
