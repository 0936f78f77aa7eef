// Requests that move data: each becomes one usbfs URB inside its own record
// and is answered from the reaper's completion.
#include <cerrno>
#include <cstring>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/server/control_urbs.h"
#include "usb/engine/server/linux_server.h"

namespace tilo {
namespace {

// Bulk and interrupt transfers larger than this are refused before any
// buffer is sized for them.
constexpr std::uint32_t kMaxBulkTransfer = 16u << 20;

// Byte offsets into the peer's isochronous URB, which differ between the x64 and x86 layouts.
// packets is where the array of packet descriptors begins.
struct IsochFields {
  std::size_t startFrame, numberOfPackets, packets;
};
constexpr IsochFields kIsochX64{128, 132, 140};
constexpr IsochFields kIsochX86{72, 76, 84};
// Bytes from one packet descriptor to the next: in the x64 layout the third one starts at 140 + 2
// * 12 = 164. The packet's offset is read at its byte 0 and its length at byte 4.
constexpr std::size_t kIsoPacketSize = 12;

// The 16-bit values are kept as passed in; writeSetup puts them into wire order.
usb_ctrlrequest makeSetup(std::uint8_t type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint16_t length) {
  usb_ctrlrequest setup{};
  setup.bRequestType = type;
  setup.bRequest = request;
  setup.wValue = value;
  setup.wIndex = index;
  setup.wLength = length;
  return setup;
}

// USB sends setup fields in little-endian order, so they are written byte by byte instead of
// copying the struct: a wLength of 0x0102 becomes 02 01 at bytes 6 and 7.
void writeSetup(usb_ctrlrequest* area, const usb_ctrlrequest& setup) {
  auto* bytes = reinterpret_cast<std::uint8_t*>(area);
  bytes[0] = setup.bRequestType;
  bytes[1] = setup.bRequest;
  le::put16(bytes, 2, setup.wValue);
  le::put16(bytes, 4, setup.wIndex);
  le::put16(bytes, 6, setup.wLength);
}

// USBDEVFS_URB_SHORT_NOT_OK for an incoming transfer that does not allow
// short data.
unsigned shortPacketFlags(bool outgoing, std::uint32_t transferFlags) {
  return !outgoing && (transferFlags & kTransferShortOk) == 0 ? USBDEVFS_URB_SHORT_NOT_OK : 0;
}

}  // namespace

// An empty proxy path means the device is closed. Null tells the caller to go on, whether the
// device was open already or has just been opened; otherwise the record comes back marked as
// failed and must be returned as the answer.
LinuxServer::Record LinuxServer::ensure_open(Record& record) {
  if (!m_proxy.path().empty()) return nullptr;
  const int rc = open_device();
  if (rc == 0 || rc == EALREADY) return nullptr;
  record->Status = static_cast<std::int32_t>(kStatusUnsuccessful);
  Log::printf(3, "[S] failed to start device");
  return record;
}

// Shared last step of the requests on endpoint 0. setup.wLength also sizes the transfer buffer, so
// the length announced to the device and the room in the record agree. The setup packet is written
// only after prepare has supplied its area, and a null from prepare becomes a wrong-size answer.
LinuxServer::Record LinuxServer::submit_default_control(Record& record, Urb& urb,
                                                        const usb_ctrlrequest& setup,
                                                        bool outgoing, unsigned flags) {
  usb_ctrlrequest* area = nullptr;
  usbdevfs_urb* out = PendingUrbs::prepare(*record, urb, setup.wLength, outgoing, 0, &area);
  if (out == nullptr) return makeUrbResponseWrongBufferSize(record, "prepare_urb");
  writeSetup(area, setup);
  out->type = USBDEVFS_URB_TYPE_CONTROL;
  out->endpoint = static_cast<unsigned char>(make_endpoint_address(0, outgoing ? 0 : 1));
  out->flags = flags;
  return m_pending.sendRequest(record);
}

LinuxServer::Record LinuxServer::do_urb_get_configuration(Record record, Urb urb,
                                                          std::uint32_t length) {
  if (impl::trace_urb()) {
    Log::printf(7, "[S] URB_FUNCTION_GET_CONFIGURATION(TransferBufferLength %u), buf %zu, irp %u",
                length, record->Data.size(), record->Irp);
  }
  // wLength has 16 bits, so the limit must be checked before the cast below: 65537 would otherwise
  // be sent as 1. The other control requests check for the same reason.
  if (length > ControlUrb::kMaxTransfer) {
    return makeUrbResponseWrongBufferSize(record, "URB_FUNCTION_GET_CONFIGURATION");
  }
  const auto setup = makeSetup(USB_DIR_IN, USB_REQ_GET_CONFIGURATION, 0, 0,
                               static_cast<std::uint16_t>(length));
  return submit_default_control(record, urb, setup, false, 0);
}

LinuxServer::Record LinuxServer::do_urb_get_interface(Record record, Urb urb, std::uint32_t length,
                                                      std::uint16_t interface) {
  if (impl::trace_urb()) {
    Log::printf(7,
                "[S] URB_FUNCTION_GET_INTERFACE(Interface %u, TransferBufferLength %u), buf %zu, "
                "irp %u",
                unsigned{interface}, length, record->Data.size(), record->Irp);
  }
  if (length > ControlUrb::kMaxTransfer) {
    return makeUrbResponseWrongBufferSize(record, "URB_FUNCTION_GET_INTERFACE");
  }
  // The interface number travels in wIndex and wValue stays 0, as the standard request demands.
  const auto setup = makeSetup(USB_DIR_IN | USB_RECIP_INTERFACE, USB_REQ_GET_INTERFACE, 0,
                               interface, static_cast<std::uint16_t>(length));
  return submit_default_control(record, urb, setup, false, 0);
}

// Feature requests have no data stage, so the length is 0 and the direction is out whatever the
// recipient in bmRequestType.
LinuxServer::Record LinuxServer::do_urb_control_feature_request(Record record, Urb urb,
                                                                std::uint8_t bmRequestType,
                                                                std::uint8_t bRequest) {
  const ControlUrb control(urb);
  const auto setup =
      makeSetup(bmRequestType, bRequest, control.FeatureSelector(), control.Index(), 0);
  return submit_default_control(record, urb, setup, true, 0);
}

LinuxServer::Record LinuxServer::do_urb_control_vendor_or_class_request(
    Record record, Urb urb, std::uint8_t bmRequestType, bool outgoing) {
  const ControlUrb control(urb);
  const std::uint32_t length = control.TransferBufferLength();
  if (length > ControlUrb::kMaxTransfer) {
    return makeUrbResponseWrongBufferSize(record, "do_urb_control_vendor_or_class_request");
  }
  const auto setup = makeSetup(bmRequestType, control.Request(), control.Value(), control.Index(),
                               static_cast<std::uint16_t>(length));
  // Here the peer's transfer flags count: an incoming transfer that does not allow short data
  // fails when the device sends less than asked.
  return submit_default_control(record, urb, setup, outgoing,
                                shortPacketFlags(outgoing, control.TransferFlags()));
}

LinuxServer::Record LinuxServer::do_urb_control_descriptor_request(
    Record record, Urb urb, std::uint8_t bmRequestType, std::uint8_t bRequest,
    std::uint16_t wValue, bool incoming) {
  const ControlUrb control(urb);
  const std::uint32_t length = control.TransferBufferLength();
  if (length > ControlUrb::kMaxTransfer) {
    return makeUrbResponseWrongBufferSize(record, "do_urb_control_descriptor_request");
  }
  // Descriptors can be requested while the device file is closed, so it is opened here if needed,
  // before the record is turned into a usbfs URB.
  if (Record failed = ensure_open(record)) return failed;
  // The language id goes into wIndex, where string descriptor requests expect it.
  const auto setup = makeSetup(bmRequestType, bRequest, wValue, control.LanguageId(),
                               static_cast<std::uint16_t>(length));
  // The helper takes the direction as outgoing, hence the negation.
  return submit_default_control(record, urb, setup, !incoming, 0);
}

LinuxServer::Record LinuxServer::do_urb_control_get_status_request(Record record, Urb urb,
                                                                   std::uint8_t bmRequestType,
                                                                   std::uint8_t bRequest) {
  const ControlUrb control(urb);
  const std::uint32_t length = control.TransferBufferLength();
  if (length > ControlUrb::kMaxTransfer) {
    return makeUrbResponseWrongBufferSize(record, "do_urb_control_get_status_request");
  }
  // wValue is 0 for a status request, and wIndex names the interface or endpoint asked about, or
  // is 0 for the device.
  const auto setup =
      makeSetup(bmRequestType, bRequest, 0, control.Index(), static_cast<std::uint16_t>(length));
  return submit_default_control(record, urb, setup, false, 0);
}

// Sends a setup packet that the peer has composed itself, on the default pipe or on the pipe it
// names. Unlike the requests above, it fills in the usbfs URB here, since the endpoint may be
// other than 0 and the setup bytes are passed on unchanged.
LinuxServer::Record LinuxServer::do_urb_control_transfer_ex(Record record, Urb urb, bool outgoing,
                                                            std::uint32_t timeout) {
  const ControlUrb control(urb);
  const std::uint32_t flags = control.TransferFlags();
  const std::uint32_t length = control.TransferBufferLength();
  std::uint8_t endpoint = 0;
  // With the default-pipe flag the pipe handle is not looked at. Otherwise the handle must belong
  // to an endpoint of the current configuration; without a configuration no handle is valid.
  if ((flags & kTransferDefaultPipe) != 0) {
    endpoint = static_cast<std::uint8_t>(make_endpoint_address(0, outgoing ? 0 : 1));
  } else {
    const auto config = currentConfig();
    const auto found = config ? config->getEndpoint(urb.PipeHandle()) : nullptr;
    if (!found) {
      return makeUrbResponseBadHandle(record, kPipeHandle, urb.PipeHandle(),
                                      "do_urb_control_transfer_ex");
    }
    endpoint = found->endpointAddress;
  }
  if (impl::trace_urb()) {
    Log::printf(7, "[S] CTRL(PipeHandle %#llx, %s, TransferBufferLength %u, Timeout %u), irp %u",
                static_cast<unsigned long long>(urb.PipeHandle()),
                formatTransferFlags(flags, true).c_str(), length, timeout, record->Irp);
  }
  if (length > ControlUrb::kMaxTransfer) {
    return makeUrbResponseWrongBufferSize(record, "do_urb_control_transfer_ex");
  }
  // Taken out of the URB before prepare, which builds the usbfs URB inside the same record and
  // supplies a new area for these bytes. They are already in wire order, so a plain copy puts them
  // back.
  std::uint8_t setup[8];
  for (std::size_t i = 0; i < sizeof setup; ++i) setup[i] = urb.get8(control.setupOffset() + i);
  usb_ctrlrequest* area = nullptr;
  usbdevfs_urb* out = PendingUrbs::prepare(*record, urb, length, outgoing, 0, &area);
  if (out == nullptr) return makeUrbResponseWrongBufferSize(record, "prepare_urb");
  std::memcpy(area, setup, sizeof setup);
  out->type = USBDEVFS_URB_TYPE_CONTROL;
  out->endpoint = endpoint;
  out->flags = shortPacketFlags(outgoing, flags);
  if (Record failed = ensure_open(record)) return failed;
  return m_pending.sendRequest(record);
}

LinuxServer::Record LinuxServer::do_urb_bulk_or_interrupt_transfer(Record record, Urb urb,
                                                                   const EndpointDescr& endpoint,
                                                                   std::uint32_t length,
                                                                   bool outgoing) {
  // Incoming transfers are first offered to read-ahead. When it takes the record, null is returned
  // and no URB is submitted for it here.
  if (!outgoing) {
    const auto facts = pnpInfo();
    if (readAheadDecision(m_readAhead, deviceId(), record, endpoint, length, facts.get()))
      return nullptr;
  }
  // The limit is 16 << 20 = 16777216 bytes, and it is checked before prepare sizes a buffer from
  // the peer's number.
  if (length > kMaxBulkTransfer) {
    return makeUrbResponseWrongBufferSize(record, "do_urb_bulk_or_interrupt_transfer");
  }
  const std::uint32_t transferFlags = urb.TransferFlags();
  const std::uint8_t type = urbTypeOfPipe(endpoint.pipeType);
  const bool deviceFills =
      type == USBDEVFS_URB_TYPE_BULK || type == USBDEVFS_URB_TYPE_INTERRUPT;
  usbdevfs_urb* out =
      PendingUrbs::prepare(*record, urb, length, outgoing, 0, nullptr, deviceFills);
  if (out == nullptr) return makeUrbResponseWrongBufferSize(record, "prepare_urb");
  out->type = type;
  out->endpoint = endpoint.endpointAddress;
  // The flags depend on the type: the short-data rule is for bulk and interrupt pipes, while an
  // isochronous URB takes only the request to start as soon as possible.
  if (out->type == USBDEVFS_URB_TYPE_ISO) {
    out->flags = (transferFlags & kTransferStartIsoAsap) != 0 ? USBDEVFS_URB_ISO_ASAP : 0;
  } else {
    out->flags = shortPacketFlags(outgoing, transferFlags);
  }
  Record answer = m_pending.sendRequest(record);
  // A record marked NoReply gets no answer from here, even if sending it produced one.
  return record->NoReply ? nullptr : answer;
}

// Works in two passes: the packet lengths are first read from the peer's descriptors and checked,
// and only then is the usbfs URB built in the record and given those lengths.
LinuxServer::Record LinuxServer::do_urb_isoch_transfer(Record record, UrbIsochTransfer urb,
                                                       const EndpointDescr& endpoint,
                                                       bool outgoing) {
  const IsochFields& fields = urb.isX64() ? kIsochX64 : kIsochX86;
  const std::uint32_t transferFlags = urb.TransferFlags();
  const std::uint32_t length = getTransferBufferLength(urb);
  // The check below multiplies this count in 64 bits. In 32 bits a count of 357913942 times 12
  // would wrap to 8 and pass as if its descriptors fitted the URB.
  const std::uint32_t packets = urb.get32(fields.numberOfPackets);
  const std::uint32_t startFrame = urb.get32(fields.startFrame);
  // Every packet descriptor inside the URB, every packet inside the buffer:
  // the kernel moves the packets' bytes in and out of the buffer as given.
  if (packets == 0 ||
      fields.packets + std::uint64_t{packets} * kIsoPacketSize > urb.Length() ||
      length > kMaxBulkTransfer) {
    return makeUrbResponseWrongBufferSize(record, "do_urb_isoch_transfer");
  }
  // Kept apart from the record because prepare builds the usbfs URB in it, so the peer's
  // descriptors are read completely beforehand. The check above bounds the count by the URB's
  // length, and with it this allocation.
  std::vector<std::uint32_t> sizes(packets);
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < packets; ++i) {
    const std::size_t at = fields.packets + std::size_t{i} * kIsoPacketSize;
    const std::uint64_t offset = urb.get32(at);
    const std::uint64_t next =
        i + 1 < packets ? urb.get32(at + kIsoPacketSize) : std::uint64_t{length};
    std::uint64_t size = urb.get32(at + 4);
    // A zero length is derived from the gap to the next offset, or to the end of the buffer for
    // the last packet. Offsets 0, 192 and 384 in a 500-byte buffer give 192, 192 and 116. A next
    // offset below this one is refused, since the subtraction would wrap.
    if (size == 0) {
      if (next < offset) return makeUrbResponseWrongBufferSize(record, "do_urb_isoch_transfer");
      size = next - offset;
    }
    sum += size;
    // The cast loses nothing: the size is either a 32-bit field or the difference of two 32-bit
    // values.
    sizes[i] = static_cast<std::uint32_t>(size);
  }
  // Summed in 64 bits so that large lengths cannot wrap below the limit. The packets together must
  // not need more than the transfer buffer holds.
  if (sum > length) return makeUrbResponseWrongBufferSize(record, "do_urb_isoch_transfer");

  Urb view = urb;
  usbdevfs_urb* out = PendingUrbs::prepare(*record, view, length, outgoing, packets, nullptr);
  if (out == nullptr) return makeUrbResponseWrongBufferSize(record, "prepare_urb");
  out->type = USBDEVFS_URB_TYPE_ISO;
  out->endpoint = endpoint.endpointAddress;
  out->flags = (transferFlags & kTransferStartIsoAsap) != 0 ? USBDEVFS_URB_ISO_ASAP : 0;
  out->start_frame = static_cast<int>(startFrame);
  // A usbfs packet descriptor has a length but no offset: the kernel takes the packets as lying
  // one after another in the buffer.
  for (std::uint32_t i = 0; i < packets; ++i) out->iso_frame_desc[i].length = sizes[i];
  return m_pending.sendRequest(record);
}

LinuxServer::Record LinuxServer::do_urb_pipe_request(Record record, const EndpointDescr& endpoint,
                                                     EPipeAction action) {
  const std::uint8_t address = endpoint.endpointAddress;
  constexpr std::uint32_t kPipeIsochronous = 1;
  // Isochronous endpoints have no handshake and so never report a stall. Both clearing actions are
  // answered with success without touching the device, while abort and plain reset still go
  // through.
  if ((action == kSyncClearStall || action == kSyncResetPipeAndClearStall) &&
      endpoint.pipeType == kPipeIsochronous) {
    Log::printf(4, "ignoring pipe action on isoch endpoint %d", int{address});
    return setUrbStatus(record, static_cast<int>(kUsbdSuccess));
  }
  // Remains -1 for an action that the switch does not list, which the message below reports as
  // invalid because no error number is negative.
  int rc = -1;
  switch (action) {
    case kAbortPipe: rc = m_pending.abortEndpoint(address); break;
    case kSyncResetPipe: rc = m_proxy.reset_endpoint(address); break;
    case kSyncClearStall: rc = m_proxy.clear_halt(address); break;
    case kSyncResetPipeAndClearStall: rc = m_proxy.clear_halt_and_reset(address); break;
  }
  if (rc == 0) return setUrbStatus(record, static_cast<int>(kUsbdSuccess));
  const int status = usbd_status_from_errno(rc, false);
  // The place of the error depends on the record: with this major function and control code it
  // goes into the URB's status, otherwise the record's own status is set to a plain failure.
  if (record->MajorFunction == WUNP_common::kMajorInternalDeviceControl &&
      record->IoControlCode() == 0x220003) {
    setUrbStatus(record, status);
  } else {
    record->Status = static_cast<std::int32_t>(kStatusUnsuccessful);
  }
  Log::printf(3, "[S] %s(%#x) error %d: %s, irp %u", "do_urb_pipe_request", unsigned{address}, rc,
              rc > 0 ? std::strerror(rc) : "invalid action", record->Irp);
  return record;
}

// The stream opening is cancelled first, while its request can still be found in the table.
void LinuxServer::do_cancel_irp(std::uint32_t irp) {
  // The request that opened a stream waits in the table until answered.
  if (m_pending.table().find(irp)) cancelStreamOpening(&m_readAhead, irp);
  // Runs whether or not the table held the request, so the irp is handed on in either case.
  m_pending.cancelIrp(irp);
}

}  // namespace tilo
