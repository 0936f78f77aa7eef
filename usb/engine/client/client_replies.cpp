// The attaching side's handling of replies: status, data and isochronous
// packet results go into the kernel's URB, never beyond what the request
// asked for, what the kernel URB holds or what the reply carries.

#include <algorithm>
#include <cstring>

#include "usb/engine/client/client_impl.h"
#include "usb/engine/client/client_urbs.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/time_tools.h"

namespace tilo {

namespace {

// Turns the answer to a request into the result of the kernel URB behind it. onServerResponse has
// handleResponse choose an error code and, for control transfers, update state_; giveback then
// moves the data over and runs the completion. Isochronous URBs get a result per packet in
// givebackIsoch, which also records the start frames. Those frames feed a second path: isochronous
// OUT requests still in pending_ after their expiry time are removed and answered with a reply
// made up here from the request itself.
constexpr std::uint16_t kFunctionSelectConfiguration = 0;
constexpr std::uint16_t kFunctionSelectInterface = 1;
constexpr std::uint16_t kFunctionControlTransfer = 8;

// The top bit marks an error, so the signed value is negative: 0xC0000004 fails, while 0 and the
// pending value 0x40000000 do not.
bool failed(std::uint32_t usbdStatus) { return static_cast<std::int32_t>(usbdStatus) < 0; }

const char* statusName(std::uint32_t usbdStatus) {
  return usbdStatus == 0 ? "" : get_usbd_status(static_cast<int>(usbdStatus));
}

// The isochronous part of a URB in either layout: start frame, packet count
// and error count follow the transfer fields, then 12-byte packet entries.
struct IsochView {
  // The base offset comes from the URB's own layout, so the same accessors serve 32-bit and 64-bit
  // URBs.
  explicit IsochView(const Urb& urb) : urb(urb), base(urb.layout().bulkOrInterruptSize) {}

  std::uint32_t startFrame() const { return urb.get32(base); }
  void setStartFrame(std::uint32_t v) { urb.put32(base, v); }
  std::uint32_t numberOfPackets() const { return urb.get32(base + 4); }
  std::uint32_t errorCount() const { return urb.get32(base + 8); }
  void setErrorCount(std::uint32_t v) { urb.put32(base + 8, v); }
  // Entries that lie inside both the URB's Length and the bytes present.
  std::size_t packetsPresent() const {
    // Length is a claim made inside the URB, so the bytes really present bound it too. The
    // division drops a partial entry: 30 bytes after the header hold 2 entries of 12.
    const std::size_t end = std::min<std::size_t>(urb.Length(), urb.available);
    const std::size_t first = base + 12;
    return end > first ? (end - first) / client::kIsochPacketSize : 0;
  }
  std::size_t packets() const {
    // The count field may promise more entries than there are; loops over entries use this smaller
    // number so that entry() stays inside the URB.
    return std::min<std::size_t>(numberOfPackets(), packetsPresent());
  }
  std::size_t entry(std::size_t i) const { return base + 12 + client::kIsochPacketSize * i; }
  std::uint32_t offset(std::size_t i) const { return urb.get32(entry(i)); }
  std::uint32_t length(std::size_t i) const { return urb.get32(entry(i) + 4); }
  void setLength(std::size_t i, std::uint32_t v) { urb.put32(entry(i) + 4, v); }
  std::uint32_t status(std::size_t i) const { return urb.get32(entry(i) + 8); }
  void setStatus(std::size_t i, std::uint32_t v) { urb.put32(entry(i) + 8, v); }

  Urb urb;
  std::size_t base;
};

// The request's own URB (the client built it, so it is well formed).
Urb requestUrb(WUNP_out& out) {
  Urb urb;
  // Assigns just the LayoutView part; the view points into out.Data, so it must not outlive the
  // request's data.
  static_cast<LayoutView&>(urb) =
      LayoutView::over(reinterpret_cast<std::uint8_t*>(out.Data.data()), out.Data.size(), true);
  return urb;
}

// The reply is done with once its data is given back: when it holds the only
// reference to its data, the kernel URB takes that storage over from the
// transfer bytes on, instead of a copy of them.
bool takeTransfer(WUNP_in& reply, std::span<const std::uint8_t> transfer, buffer& to) {
  buffer& data = reply.Data;
  // With a second owner the bytes may still be read elsewhere, so the caller has to copy. An empty
  // transfer leaves nothing to take.
  if (data.use_count() != 1 || transfer.empty()) return false;
  const auto* start = reinterpret_cast<const std::uint8_t*>(data.data());
  // The transfer must lie wholly inside the reply's data, or the offset computed below would be
  // meaningless.
  if (transfer.data() < start || transfer.data() + transfer.size() > start + data.size())
    return false;
  buffer taken = std::move(data);
  // Cuts off the URB header in front of the transfer: if the transfer starts at byte 128, 128
  // bytes are dropped. Bytes after the transfer stay, so the caller trims the end.
  taken.drop_front(static_cast<std::size_t>(transfer.data() - start));
  to = std::move(taken);
  return true;
}

}  // namespace

void Client::Impl::onServerResponse(const Request& out, const Reply& in) {
  // A mismatch is logged and nothing more; the reply is still applied to this request.
  if (in->Irp != out->Irp) {
    Log::printf(4, "Server response irp %u != client request irp %u", in->Irp, out->Irp);
  }
  if (in->X64 != out->X64) {
    Log::printf(3, "Server response is %s-bit, but client request was %s-bit, irp %u",
                in->X64 ? "64" : "32", out->X64 ? "64" : "32", out->Irp);
  }
  std::uint32_t usbdStatus = 0;
  // Must come before giveback, which may move the reply's data into the kernel URB and leave
  // nothing here to read.
  const int error = handleResponse(out, in, usbdStatus);
  // The two top bits are the status class, and 01 is pending: 0x40000000 >> 30 is 1, while
  // 0xC0000004 >> 30 is 3.
  if ((usbdStatus >> 30) == 1) {
    Log::printf(3, "%s: USBD_PENDING, irp %u", "onServerResponse", in->Irp);
  }
  if (out->giveback) giveback(out, in, error);
}

// Returns the error for the kernel URB and passes the USBD status back through usbdStatus. That
// status stays at the caller's 0 when the reply has no valid URB.
int Client::Impl::handleResponse(const Request& out, const Reply& in, std::uint32_t& usbdStatus) {
  // A pending reply is settled on the IRP status alone, without looking at its URB.
  if (static_cast<std::uint32_t>(in->Status) == kStatusPending) {
    usbdStatus = kUsbdPending;
    return mapErrorCode(static_cast<int>(kUsbdPending), kErrorStatus);
  }
  const Urb reply = getURB(*in, "handleResponse");
  if (!reply.valid()) return mapErrorCode(static_cast<int>(kUsbdInvalidParameter), kErrorNoUrb);
  usbdStatus = reply.Status();
  if (in->Status < 0 && !failed(usbdStatus)) {
    // A request the sharing side refused as a whole: its URB was never run,
    // whatever the URB's own status field still says.
    Log::printf(3, "[C] %s: status %#x with URB status %#x, irp %u", "handleResponse",
                static_cast<unsigned>(in->Status), usbdStatus, in->Irp);
    usbdStatus = kUsbdInvalidParameter;
  }
  switch (out->urb.transfer) {
    case vhci::urb::isoc: return IsocToKernel(out, in, reply, usbdStatus);
    case vhci::urb::ctrl: return CtrlToKernel(in, reply, usbdStatus);
    case vhci::urb::intr:
    case vhci::urb::bulk: {
      const int result = BulkIntToKernel(in, reply, usbdStatus);
      // The resets are sent from here, so they go out before the completion tells the kernel of
      // the error. A stall resets the pipe; a bit-stuff error resets the pipe and then the port.
      if (usbdStatus == kUsbdBtstuff || usbdStatus == kUsbdStallPid) {
        resetEndpoint(out->urb.epadr);
        if (usbdStatus == kUsbdBtstuff) resetPort();
      }
      return result;
    }
    default:
      Log::printf(3, "%s: invalid endpoint type %d", "handleResponse",
                  static_cast<int>(out->urb.transfer));
      return mapErrorCode(static_cast<int>(kUsbdInvalidParameter), kErrorStatus);
  }
}

// Learns from a successful control reply. state_ is updated before giveback runs, so a request the
// kernel issues from its completion already finds the new pipe handles.
int Client::Impl::CtrlToKernel(const Reply& in, const Urb& reply, std::uint32_t usbdStatus) {
  const std::uint16_t function = reply.Function();
  if (impl::trace_urb()) {
    const std::size_t length = function == kFunctionControlTransfer
                                   ? getTransferBufferLength(reply)
                                   : getTransferBytes(reply).size();
    Log::printf(7, "[C] urb %s: irp %u, length %zu, status %#x %s",
                usbdStatus != 0 ? "failed" : "completed", in->Irp, length, usbdStatus,
                statusName(usbdStatus));
  }
  // A failed selection or descriptor read must leave the known configuration and handles as they
  // were.
  if (failed(usbdStatus)) return mapErrorCode(static_cast<int>(usbdStatus), kErrorStatus);
  switch (function) {
    case kFunctionSelectInterface:
      state_.selectInterfaceCompleted(asSelectInterface(reply).interface());
      break;
    case kFunctionSelectConfiguration: state_.selectConfigurationCompleted(reply); break;
    case kFunctionControlTransfer: state_.controlTransferCompleted(reply); break;
    default:
      Log::printf(3, "%s: unexpected URB_HEADER.Function %d", "CtrlToKernel", function);
      // The status was good, but a reply of an unknown kind cannot be matched to a control
      // request, so the URB ends in error.
      return mapErrorCode(static_cast<int>(kUsbdInvalidUrbFunction), kErrorStatus);
  }
  return 0;
}

int Client::Impl::BulkIntToKernel(const Reply& in, const Urb& reply, std::uint32_t usbdStatus) {
  if (impl::trace_urb()) {
    Log::printf(7, "[C] urb %s: irp %u, length %u, status %#x %s",
                usbdStatus != 0 ? "failed" : "completed", in->Irp, getTransferBufferLength(reply),
                usbdStatus, statusName(usbdStatus));
  }
  return failed(usbdStatus) ? mapErrorCode(static_cast<int>(usbdStatus), kErrorStatus) : 0;
}

int Client::Impl::IsocToKernel(const Request& out, const Reply& in, const Urb& reply,
                               std::uint32_t usbdStatus) {
  IsochView view(reply);
  if (impl::trace_urb()) {
    Log::printf(7, "[C] urb %s: irp %u, frame %u, errors %u, status %#x %s",
                usbdStatus != 0 ? "failed" : "completed", in->Irp, view.startFrame(),
                view.errorCount(), usbdStatus, statusName(usbdStatus));
  }
  // When the URB as a whole did not fail, single packets may still have; givebackIsoch reports
  // those from their own entries.
  if (!failed(usbdStatus)) return 0;
  const IsochView request(requestUrb(*out));
  const std::size_t packets = std::min(view.packets(), request.packets());
  bool rewritten = false;
  for (std::size_t i = 0; i < packets; ++i) {
    if (view.status(i) == kUsbdBadStartFrame) {
      // Puts back the status the request carried for this packet. The write goes into the reply,
      // where givebackIsoch reads it later.
      view.setStatus(i, request.status(i));
      rewritten = true;
    }
  }
  // An invalid pipe handle keeps its ordinary mapping even if packets were rewritten, because it
  // is the more basic error.
  if (rewritten && usbdStatus != kUsbdInvalidPipeHandle) {
    return mapErrorCode(static_cast<int>(usbdStatus), kErrorIsoBadStartFrame);
  }
  return mapErrorCode(static_cast<int>(usbdStatus), kErrorStatus);
}

// Fills the kernel URB from the reply and runs the completion. It may empty the reply's data, so
// it has to be the last user of the reply.
void Client::Impl::giveback(const Request& out, const Reply& in, int error) {
  vhci::urb::type& urb = out->urb;
  const bool isochronous = urb.transfer == vhci::urb::isoc;
  urb.status = vhci::urb::from_errno(error, isochronous);
  // handleResponse has already logged a reply without a URB.
  const Urb reply = hasURB(*in) ? getURB(*in, "giveback") : Urb{};
  if (!reply.valid()) {
    // Without a URB in the reply nothing shows that the transfer ran, so success is not let
    // through.
    if (urb.status == vhci::urb::success) urb.status = vhci::urb::error;
    // No reply data: the kernel must not take the buffer's old bytes for it.
    vhci::urb::drop_unfilled_data(urb);
  } else if (isochronous) {
    givebackIsoch(urb, out, reply);
  } else if (!urb.buffer.empty()) {
    const std::span<std::uint8_t> transfer = getTransferBytes(reply);
    // A reply kind without a length field counts as zero bytes transferred.
    std::size_t length = hasTransferBufferLength(reply) ? getTransferBufferLength(reply) : 0;
    // Never more than the kernel asked for.
    length = std::min(length, urb.buffer.size());
    if (vhci::urb::dir_in(urb)) {
      // For IN the data must also be there: if the kernel asked for 64, the reply claims 512 and
      // carries 10, the length goes 512, 64, 10. OUT replies bring no data back, so there the
      // claimed count stands.
      length = std::min(length, transfer.size());
      if (length > 0 && !takeTransfer(*in, transfer, urb.buffer)) {
        std::memcpy(urb.buffer.data(), transfer.data(), length);
      }
    }
    // Sets the length the kernel sees, and trims a taken-over storage that is longer than what was
    // asked for.
    urb.buffer.resize(length);
  }
  if (out->giveback) out->giveback(urb);
}

void Client::Impl::givebackIsoch(vhci::urb::type& urb, const Request& out, const Urb& reply) {
  const IsochView view(reply);
  const IsochView request(requestUrb(*out));
  const std::size_t kernelPackets = vhci::urb::iso_packet_count(urb);
  // The smallest of three counts, so an index is valid in the reply, the request and the kernel
  // URB alike. Kernel packets beyond it are not touched.
  const std::size_t packets =
      std::min({view.packets(), request.packets(), kernelPackets});
  urb.error_count = static_cast<std::int32_t>(
      std::min<std::uint64_t>(view.errorCount(), kernelPackets));

  const bool in = vhci::urb::dir_in(urb);
  // IN data comes packed, packet after packet; each goes to its own slot.
  const std::span<std::uint8_t> transfer =
      in ? getTransferBytes(reply) : std::span<std::uint8_t>{};
  std::size_t read = 0;
  for (std::size_t i = 0; i < packets; ++i) {
    vhci::urb::iso_packet packet = vhci::urb::get_iso_packet(urb, i);
    const std::uint32_t claimed = view.length(i);
    std::size_t actual = std::min<std::size_t>(claimed, packet.packet_length);
    if (in) {
      // Both differences are guarded, since an offset past the end would wrap the unsigned
      // subtraction to a huge size.
      const std::size_t left = read < transfer.size() ? transfer.size() - read : 0;
      const std::size_t room = packet.offset < urb.buffer.size()
                                   ? urb.buffer.size() - packet.offset
                                   : 0;
      actual = std::min({actual, left, room});
      if (actual > 0) std::memcpy(urb.buffer.data() + packet.offset, transfer.data() + read, actual);
      // Advances by the claimed length, not the copied one, to stay in step with the packed data:
      // a packet claiming 200 bytes for a 188-byte slot copies 188, and the next one still starts
      // at 200.
      read += claimed;
    }
    packet.actual_length = static_cast<std::uint32_t>(actual);
    const std::uint32_t status = view.status(i);
    packet.status = failed(status) ? vhci::urb::from_errno(
                                         mapErrorCode(static_cast<int>(status), kErrorStatus), false)
                                   : vhci::urb::success;
    vhci::urb::set_iso_packet(urb, i, packet);
  }
  update_start_frame(view.startFrame());
}

void Client::Impl::update_start_frame(std::uint32_t startFrame) {
  // Zero means no frame was reported and must not disturb the tracking.
  if (startFrame == 0) return;
  const std::uint32_t last = lastStartFrame_.load();
  if (last != 0) {
    // Subtracts the smaller from the larger because the values are unsigned: going from 1010 to
    // 1000 gives 10, not 4294967286.
    frameDelta_.store(startFrame > last ? startFrame - last : last - startFrame);
  } else {
    frameDelta_.store(startFrame);
  }
  lastStartFrame_.store(startFrame);
}

std::vector<Client::Impl::Request> Client::Impl::getExpiredIsochOut() {
  std::vector<Request> expired;
  // Every reply comes through here: without isochronous OUT requests in
  // flight there is nothing to scan for.
  if (isochOutPending_.load(std::memory_order_relaxed) == 0) return expired;
  std::lock_guard<std::mutex> lock(mutex_);
  const double now = Time::getHighTimer();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const WUNP_out& r = *it->second;
    if (isPendingIsochOut(r) && now > r.expires) {
      ignored_.insert(it->first);
      // Keeps a reference before erasePending removes the map's own, so the request lives on until
      // it is committed.
      expired.push_back(it->second);
      it = erasePending(it);
    } else {
      ++it;
    }
  }
  return expired;
}

void Client::Impl::commitExpiredIsochOut() {
  // The list is complete and mutex_ released before the first commit, so response callbacks do not
  // run under the lock taken for the scan.
  for (const Request& request : getExpiredIsochOut()) commitIsochOut(request);
}

void Client::Impl::commitIsochOut(const Request& request) {
  Log::printf(7, "isoch out expired, last start frame %u, frame delta %u, irp %u",
              lastStartFrame_.load(), frameDelta_.load(), request->Irp);
  Reply reply(new WUNP_in());
  static_cast<WUNP_common&>(*reply) = static_cast<const WUNP_common&>(*request);
  // Starts from an empty buffer so that assign fills storage of the reply's own; the edits below
  // must not reach the request's URB.
  reply->Data = buffer();
  reply->Data.assign(request->Data.data(), request->Data.size());
  const Urb urb = hasURB(*reply) ? getURB(*reply, "commitIsochOut") : Urb{};
  if (urb.valid()) {
    IsochView view(urb);
    // Guesses the frame one step ahead: after frames 1000 and 1010 the delta is 10, and the
    // made-up reply says 1020.
    view.setStartFrame(lastStartFrame_.load() + frameDelta_.load());
    view.setErrorCount(0);
    for (std::size_t i = 0; i < view.packets(); ++i) {
      // Each entry ends with length 0 and status 0, so no packet counts as failed and none claims
      // bytes.
      view.setLength(i, 0);
      view.setStatus(i, 0);
    }
  }
  setUrbStatus(reply, 0);
  if (request->response) request->response(request, reply);
}

}  // namespace tilo
