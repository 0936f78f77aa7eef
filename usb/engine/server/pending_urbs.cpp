/*
 * Carries a request from record to kernel and back. prepare lays out the usbfs URB and its buffer
 * inside the record, sendRequest enters the record in the table and submits the URB, and complete
 * later finds the record through the IRP number stored in usercontext. Completion rewrites status,
 * lengths and data in place, then answer sends the record. Cancelling only asks the kernel to give
 * a URB back, so the record stays in the table until complete takes it. Records still left there
 * once the device is closed are drained by answerAbandoned.
 */
#include "usb/engine/server/pending_urbs.h"

#include <cerrno>
#include <cstring>

#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/server/transfer_buffer.h"

namespace tilo {
namespace {

// Fields of the Windows isochronous transfer URB.
struct IsochLayout {
  // Byte offsets from the start of the URB, which differ between 64-bit and 32-bit senders because
  // of pointer sizes; packets is where the array of packet descriptors begins.
  std::size_t startFrame, numberOfPackets, errorCount, packets;
};
constexpr IsochLayout kIsochX64{128, 132, 136, 140};
constexpr IsochLayout kIsochX86{72, 76, 80, 84};
constexpr std::size_t kIsoPacketSize = 12;

const IsochLayout& isochLayout(const Urb& urb) { return urb.isX64() ? kIsochX64 : kIsochX86; }

// Reverses the cast made in sendRequest. A 32-bit number fits in a pointer on both 32-bit and
// 64-bit builds, so nothing is lost.
std::uint32_t irpOf(const usbdevfs_urb* urb) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(urb->usercontext));
}

// Kernel URB statuses are negative errno values, hence the sign change; zero or a positive status
// gives an empty text.
const char* errorText(int status) { return status < 0 ? std::strerror(-status) : ""; }

}  // namespace

std::uint8_t urbTypeOfPipe(std::uint32_t pipeType) {
  // The index order is the USB transfer type numbering: 0 control, 1 isochronous, 2 bulk, 3
  // interrupt.
  static constexpr std::uint8_t kMap[] = {USBDEVFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_ISO,
                                          USBDEVFS_URB_TYPE_BULK, USBDEVFS_URB_TYPE_INTERRUPT};
  return pipeType < 4 ? kMap[pipeType] : 255;
}

PendingUrbs::PendingUrbs(USBDeviceProxy& proxy, Hooks hooks)
    : proxy_(proxy), hooks_(std::move(hooks)) {}

usbdevfs_urb* PendingUrbs::prepare(WUNP_in& record, Urb& view, std::uint32_t length,
                                   bool outgoing, std::uint32_t packets,
                                   usb_ctrlrequest** setup, bool deviceFills) {
  record.initURB(static_cast<int>(packets));
  // With a setup area the buffer holds both parts: an 18-byte control read needs 8 + 18 = 26
  // bytes.
  const std::size_t bufferLength = std::size_t{length} + (setup != nullptr ? 8 : 0);
  // Zeroing is skipped only for a plain IN buffer; control, isochronous and OUT requests get it
  // even when deviceFills is set.
  const bool zero = !(deviceFills && !outgoing && packets == 0 && setup == nullptr);
  std::uint8_t* buffer = prepareTransferBuffer(record, view, bufferLength, zero);
  usbdevfs_urb* urb = record.getURB();
  if (buffer == nullptr || urb == nullptr) {
    record.Urb.clear();
    return nullptr;
  }
  urb->buffer = buffer;
  urb->buffer_length = static_cast<int>(bufferLength);
  if (setup != nullptr) {
    // The data must move before the setup area is cleared, or its first 8 bytes would be lost.
    // With 4 bytes of OUT data, bytes 0-3 go to 8-11; the ranges can overlap for longer data, so
    // memmove is required.
    if (length != 0 && outgoing) std::memmove(buffer + 8, buffer, length);
    std::memset(buffer, 0, 8);
    *setup = reinterpret_cast<usb_ctrlrequest*>(buffer);
  }
  return urb;
}

namespace {

// A refused bulk or interrupt IN request goes back with the zeroed buffer it
// always had; prepare left it unwritten for the device.
void zeroUnfilledIn(usbdevfs_urb* urb) {
  if (urb->type != USBDEVFS_URB_TYPE_CONTROL && (urb->endpoint & USB_DIR_IN) != 0 &&
      urb->number_of_packets == 0 && urb->buffer != nullptr && urb->buffer_length > 0)
    std::memset(urb->buffer, 0, static_cast<std::size_t>(urb->buffer_length));
}

}  // namespace

PendingUrbs::Record PendingUrbs::sendRequest(const Record& record) {
  Record answer = record;
  usbdevfs_urb* urb = record->getURB();
  if (urb == nullptr) return setUrbStatus(answer, static_cast<int>(kUsbdInternalHcError));
  const std::uint32_t irp = record->Irp;
  // The record must be in the table before submission, because the reaper can complete the URB
  // before submit has even returned. On a duplicate number the entry belongs to another request,
  // so this path must not take it out.
  int error = table_.add(record);
  if (error != 0) {
    zeroUnfilledIn(urb);
    Log::printf(3, "[S] %s: %s, irp %u", "sendRequest", std::strerror(error), irp);
    return setUrbStatus(answer, usbd_status_from_errno(error, false));
  }
  // complete and abortEndpoint identify the URB by this value, so it has to be set before the
  // kernel gets the URB.
  urb->usercontext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(irp));
  error = proxy_.submit(urb);
  if (error == 0) return nullptr;
  zeroUnfilledIn(urb);
  Log::printf(3, "[S] Cannot submit urb: error #%d %s, irp %u", error, std::strerror(error), irp);
  // A refused URB never reaches the reaper, so the entry is removed here and the caller sends the
  // returned answer.
  if (table_.take(irp) == nullptr) Log::printf(3, "[S] Pending WUNP not found: irp %u", irp);
  return setUrbStatus(answer, usbd_status_from_errno(error, false));
}

void PendingUrbs::complete(usbdevfs_urb* urb) {
  const std::uint32_t irp = irpOf(urb);
  // Taking the record out, rather than finding it, makes this call its sole owner in the table's
  // terms: a later cancelIrp no longer sees it, and answerAbandoned cannot answer it again.
  Record record = table_.take(irp);
  if (record == nullptr) {
    Log::printf(3, "[S] Pending WUNP not found: irp %u", irp);
    Log::printf(3, "[S] %s(%p): invalid irp %u", "complete", static_cast<void*>(urb), irp);
    return;
  }
  switch (urb->type) {
    case USBDEVFS_URB_TYPE_ISO:
      completeIsoch(record, urb);
      break;
    case USBDEVFS_URB_TYPE_INTERRUPT:
    case USBDEVFS_URB_TYPE_CONTROL:
    case USBDEVFS_URB_TYPE_BULK:
      completeTransfer(record, urb);
      break;
    default:
      Log::printf(3, "[S] %s: wrong usbdevfs_urb.type %d, irp %u", "complete", urb->type, irp);
      return;
  }
  answer(record);
}

void PendingUrbs::completeTransfer(const Record& record, usbdevfs_urb* urb) {
  int status = urb->status;
  const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL;
  if (!control) {
    if ((urb->flags & USBDEVFS_URB_SHORT_NOT_OK) != 0 && urb->actual_length < urb->buffer_length &&
        status == 0) {
      status = -EREMOTEIO;
    } else if (status == -EREMOTEIO) {
      status = 0;
    }
  }
  if (impl::trace_urb()) {
    Log::printf(7, "[S] urb %s: irp %u, length %d, status %d %s",
                status == 0 ? "completed" : "failed", record->Irp, urb->actual_length, status,
                errorText(status));
  }
  Record answer = record;
  setUrbStatus(answer, usbd_status_from_errno(status, true));
  Urb view = getURB(*record, "complete_cbi_transfer");
  if (!view.valid()) return;

  // The kernel never reports more than it was given; the clamps only keep a
  // faulty report inside the buffer.
  const std::size_t bufferLength =
      static_cast<std::size_t>(urb->buffer_length > 0 ? urb->buffer_length : 0);
  const std::size_t setupLength = control ? 8 : 0;
  // The kernel's actual_length for a control transfer leaves out the setup packet, so the limit
  // does too: a 26-byte buffer has room for 18 data bytes.
  const std::size_t room = bufferLength >= setupLength ? bufferLength - setupLength : 0;
  std::size_t actual = urb->actual_length > 0 ? static_cast<std::size_t>(urb->actual_length) : 0;
  if (actual > room) actual = room;
  if (hasTransferBufferLength(view)) setTransferBufferLength(view, static_cast<unsigned>(actual));

  std::size_t dataLength = 0;
  auto* buffer = static_cast<std::uint8_t*>(urb->buffer);
  if (control) {
    // The direction is read from the setup packet, which still occupies the first 8 bytes. This
    // has to happen before the memmove overwrites it with the received data.
    if (buffer != nullptr && bufferLength >= setupLength &&
        is_request_dir_in(DescriptorBytes(buffer, setupLength))) {
      std::memmove(buffer, buffer + 8, actual);
      dataLength = actual;
    }
  } else if ((urb->endpoint & USB_DIR_IN) != 0) {
    dataLength = actual;
  }
  // Cuts the record to the data that travels back. OUT transfers keep none, though the length
  // field set above still reports how many bytes the device accepted.
  prepareTransferBuffer(*record, view, dataLength);
}

void PendingUrbs::completeIsoch(const Record& record, usbdevfs_urb* urb) {
  const bool in = (urb->endpoint & USB_DIR_IN) != 0;
  if (!in && hooks_.isochOutCompleted) hooks_.isochOutCompleted();
  const int status = urb->status;
  if (impl::trace_urb()) {
    Log::printf(7, "[S] isoc %s %s: irp %u, buf len %d, start frame %d, errors %d, status %d %s",
                in ? "in" : "out", status == 0 ? "completed" : "failed", record->Irp,
                urb->buffer_length, urb->start_frame, urb->error_count, status, errorText(status));
  }
  std::uint32_t usbd = kUsbdSuccess;
  if (status == -ECONNRESET) {
    // A partly failed URB still counts as success, and the packet statuses carry the details: 3
    // errors in 10 packets leave kUsbdSuccess, 10 in 10 give kUsbdIsochRequestFailed.
    usbd = kUsbdCanceled;
  } else if (urb->number_of_packets == urb->error_count) {
    usbd = kUsbdIsochRequestFailed;
  }
  Record answer = record;
  setUrbStatus(answer, static_cast<int>(usbd));
  if (urb->number_of_packets != 0 && urb->number_of_packets == urb->error_count &&
      impl::trace_urb()) {
    Log::printf(7, "[S] All frames in isochronous URB failed, irp %u", record->Irp);
  }
  // IN data is kept at full size for now because the packets still lie at their requested offsets;
  // OUT answers carry no data, so total is 0.
  const std::size_t total = in && urb->buffer_length > 0 ? std::size_t(urb->buffer_length) : 0;
  Urb view = getURB(*record, "fill_isoc_frames");
  if (!view.valid()) return;
  if (prepareTransferBuffer(*record, view, total) == nullptr) return;

  const IsochLayout& layout = isochLayout(view);
  const std::uint32_t packets = view.get32(layout.numberOfPackets);
  const std::uint32_t length = getTransferBufferLength(view);
  // Computed in 64 bits so that a huge packet count cannot wrap. Ten packets in the 64-bit layout
  // need 140 + 10 * 12 = 260 bytes.
  const bool descriptorsFit =
      layout.packets + std::uint64_t{packets} * kIsoPacketSize <= view.Length();
  // On a mismatch the packet descriptors are left alone, but complete still sends the record with
  // the status set above.
  if (packets != static_cast<std::uint32_t>(urb->number_of_packets) ||
      length != static_cast<std::uint32_t>(urb->buffer_length) || !descriptorsFit) {
    Log::printf(3, "[S] %s: NumberOfPackets %u != %d or TransferBufferLength %u != %d",
                "checkIsoch", packets, urb->number_of_packets, length, urb->buffer_length);
    return;
  }
  view.put32(layout.startFrame, static_cast<std::uint32_t>(urb->start_frame));
  view.put32(layout.errorCount, static_cast<std::uint32_t>(urb->error_count));

  std::uint8_t* buffer = getTransferBufferPtr(view);
  std::uint64_t read = 0;
  std::uint64_t write = 0;
  for (std::uint32_t i = 0; i < packets; ++i) {
    const usbdevfs_iso_packet_desc& desc = urb->iso_frame_desc[i];
    // In the 64-bit layout packet 2 starts at 140 + 24 = 164, so its length goes to 168 and its
    // status to 172. The first four bytes of each descriptor are not changed.
    const std::size_t at = layout.packets + std::size_t{i} * kIsoPacketSize;
    view.put32(at + 8, static_cast<std::uint32_t>(
                           usbd_status_from_errno(static_cast<int>(desc.status), true)));
    if (in) {
      std::uint64_t actual = desc.actual_length;
      if (actual > desc.length) actual = desc.length;
      view.put32(at + 4, static_cast<std::uint32_t>(actual));
      if (actual != 0 && total != 0 && read + actual <= total) {
        // Closes the gaps left by short packets. Three 192-byte slots that received 192, 100 and
        // 192 bytes are read at 0, 192 and 384 but written at 0, 192 and 292, leaving 484 bytes.
        // write never passes read, so data not yet moved is not overwritten.
        if (read != write) std::memmove(buffer + write, buffer + read, actual);
        write += actual;
      }
    } else {
      view.put32(at + 4, 0);
    }
    // Advances by the requested length, not the received one, since the kernel places each packet
    // at the sum of the lengths before it.
    read += desc.length;
  }
  if (write != total && total != 0) {
    prepareTransferBuffer(*record, view, write);
    setTransferBufferLength(view, static_cast<unsigned>(write));
  }
  isochReceived_ += total;
  isochSent_ += write;
}

void PendingUrbs::answer(const Record& record) {
  // postComplete runs even when no reply is wanted. A record it returns is sent in place of the
  // completed one and goes through hooks_.send, never through sendFinal_.
  Record out = record->postComplete();
  if (record->NoReply) return;
  if (out == nullptr && sendFinal_) {
    sendFinal_(*record);
  } else if (hooks_.send) {
    hooks_.send(out != nullptr ? out : record);
  }
}

void PendingUrbs::cancelIrp(std::uint32_t irp) {
  // Uses find so that the entry stays for complete to take; the shared copy keeps the record and
  // its URB alive during the cancel call, even if the reaper finishes meanwhile.
  Record record = table_.find(irp);
  if (record == nullptr) {
    Log::printf(7, "[S] %s(%d): URB already completed?", "do_cancel_irp", static_cast<int>(irp));
    return;
  }
  cancelUrb(record, "do_cancel_irp");
}

void PendingUrbs::cancelUrb(const Record& record, const char* name) {
  // Only the usbfs URB is looked at: the reaper may be completing the record
  // (and resizing its data) at this very moment.
  usbdevfs_urb* urb = record->getURB();
  if (urb == nullptr) {
    Log::printf(3, "[S] %s: URB is null, irp %u", name, record->Irp);
    return;
  }
  const int error = proxy_.cancel(urb);
  if (error != 0) {
    Log::printf(3, "[S] %s: #%d %s, irp %u", name, error, std::strerror(error), record->Irp);
  } else if (impl::trace_urb()) {
    Log::printf(7, "[S] %s: irp %u was cancelled", name, record->Irp);
  }
}

int PendingUrbs::abortEndpoint(std::uint8_t address) {
  if (address != 0xFF && impl::trace_urb()) {
    Log::printf(7, "[S] %s(%#x)", "abort_endpoint", unsigned{address});
  }
  // Matches are gathered under the table's lock and cancelled after it is released. The address
  // includes the direction bit, so 0x81 and 0x01 are different endpoints. The IRP comparison
  // passes over a record whose usercontext does not yet hold its number.
  const auto records = table_.collect([address](WUNP_in& record) {
    if (address == 0xFF) return true;
    usbdevfs_urb* urb = record.getURB();
    return urb != nullptr && urb->endpoint == address && irpOf(urb) == record.Irp;
  });
  for (const auto& record : records) cancelUrb(record, "abort_endpoint");
  return 0;
}

void PendingUrbs::answerAbandoned() {
  for (const Record& record : table_.takeAll()) {
    usbdevfs_urb* urb = record->getURB();
    // Does for an abandoned isochronous OUT URB what completeIsoch does for a completed one, so
    // the hook is told about both. This must precede the clear below, which discards the URB.
    if (urb != nullptr && urb->type == USBDEVFS_URB_TYPE_ISO && (urb->endpoint & USB_DIR_IN) == 0 &&
        hooks_.isochOutCompleted) {
      hooks_.isochOutCompleted();
    }
    record->Urb.clear();
    Record answer = record;
    setUrbStatus(answer, static_cast<int>(kUsbdCanceled));
    Urb view = getURB(*record, "answerAbandoned");
    if (view.valid()) {
      // The answer reports zero bytes transferred and carries no data.
      if (hasTransferBufferLength(view)) setTransferBufferLength(view, 0);
      prepareTransferBuffer(*record, view, 0);
    }
    this->answer(record);
  }
}

void PendingUrbs::resetIsochCounters() {
  isochReceived_ = 0;
  isochSent_ = 0;
}

}  // namespace tilo
