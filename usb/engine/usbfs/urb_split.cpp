// Cutting URBs the kernel cannot take whole into pieces, and gathering the
// pieces back into the caller's URB.

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/usb_device_proxy_impl.h"
#include "usb/engine/usbfs/usbfs_host.h"
#include "usb/engine/usbfs/usbfs_kernel.h"

namespace tilo {
namespace detail {

// Starts a piece as a copy of the caller's URB header, with no buffer, length or packets;
// cut_bulk() and cut_isoc() fill those in. The records are held by pointer, so the returned
// address stays valid while the vector grows. That matters because the kernel and splits_ both
// identify a piece by this address.
usbdevfs_urb* SplitContext::addRecord() {
  records.push_back(std::make_unique<SplitRecord>());
  usbdevfs_urb* record = records.back()->urb();
  record->type = urb->type;
  record->endpoint = urb->endpoint;
  record->status = urb->status;
  record->flags = urb->flags;
  record->actual_length = urb->actual_length;
  record->start_frame = urb->start_frame;
  record->error_count = urb->error_count;
  record->signr = urb->signr;
  record->buffer = nullptr;
  record->buffer_length = 0;
  record->number_of_packets = 0;
  // An all-ones usercontext marks a piece. on_writable() uses it to tell a piece that is no longer
  // registered from a URB of the caller's.
  record->usercontext = reinterpret_cast<void*>(~std::uintptr_t{0});
  return record;
}

std::size_t SplitContext::indexOf(const usbdevfs_urb* record) const {
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i]->urb() == record) return i;
  return records.size();
}

// Done means every piece has completed, or submission stopped early and every accepted piece has
// completed. With 5 pieces of which 2 were accepted, finished must be set before 2 completions
// count as done. Without that test, a moment when the reaper has caught up with the submitter
// would look like the end.
bool SplitContext::allDone() const {
  const std::uint32_t done = completed.load();
  return done == records.size() || (finished.load() && done == submitted.load());
}

}  // namespace detail

namespace {

using detail::kMaxIsoPackets;
using detail::kMaxSplitUrbs;
using detail::kSplitBulkLength;
using detail::SplitContext;

bool isBulkOrInterrupt(const usbdevfs_urb* urb) {
  return urb->type == USBDEVFS_URB_TYPE_BULK || urb->type == USBDEVFS_URB_TYPE_INTERRUPT;
}

// Serves log lines only. Pass the caller's URB, since pieces carry the mark instead of a
// usercontext of their own.
unsigned irpOf(const usbdevfs_urb* urb) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(urb->usercontext));
}

const char* errorText(int code) { return code ? std::strerror(code) : ""; }

}  // namespace

// cancel() asks this question again to choose its path, so type, buffer_length and
// number_of_packets must not change while the URB is in flight.
bool USBDeviceProxy::Impl::needs_split(const usbdevfs_urb* urb) const {
  switch (urb->type) {
    case USBDEVFS_URB_TYPE_BULK:
    case USBDEVFS_URB_TYPE_INTERRUPT:
      return facts_.transferLengthLimited && urb->buffer_length > kSplitBulkLength;
    case USBDEVFS_URB_TYPE_ISO:
      return urb->buffer_length > facts_.maxIsoBufferLength ||
             urb->number_of_packets > kMaxIsoPackets;
    default:
      return false;
  }
}

void USBDeviceProxy::Impl::split_limit(const usbdevfs_urb* urb) {
  Log::printf(3,
              "number of split urbs exceeds limit %d: urb type %d, endpoint %#x, buffer_length %d, "
              "number_of_packets %d, irp %d",
              kMaxSplitUrbs, urb->type, urb->endpoint, urb->buffer_length, urb->number_of_packets,
              static_cast<int>(irpOf(urb)));
}

std::unique_ptr<SplitContext> USBDeviceProxy::Impl::cut(usbdevfs_urb* urb) {
  if (urb->type == USBDEVFS_URB_TYPE_ISO) return cut_isoc(urb);
  return cut_bulk(urb);
}

std::unique_ptr<SplitContext> USBDeviceProxy::Impl::cut_bulk(usbdevfs_urb* urb) {
  const int length = urb->buffer_length;
  // Rounds up: a length of two full pieces plus 100 bytes gives 3, the last piece holding 100
  // bytes, while exactly two full pieces give 2.
  const int count = length / kSplitBulkLength + (length % kSplitBulkLength ? 1 : 0);
  if (count > kMaxSplitUrbs) {
    split_limit(urb);
    return nullptr;
  }
  auto context = std::make_unique<SplitContext>(urb);
  context->records.reserve(static_cast<std::size_t>(count));
  const bool in = (urb->endpoint & USB_DIR_IN) != 0;
  for (int i = 0; i < count; ++i) {
    usbdevfs_urb* record = context->addRecord();
    // Continuation ties the pieces into one chain: after an error in one, the kernel cancels those
    // that follow. The first piece goes without the flag because it begins the chain. For IN, a
    // short piece must count as an error, or later pieces would go on reading data that belongs to
    // the next transfer.
    if (facts_.bulkContinuation) {
      if (i > 0) record->flags |= USBDEVFS_URB_BULK_CONTINUATION;
      if (in) record->flags |= USBDEVFS_URB_SHORT_NOT_OK;
    }
    record->buffer = static_cast<char*>(urb->buffer) + static_cast<std::ptrdiff_t>(i) * kSplitBulkLength;
    record->buffer_length =
        (i == count - 1 && length % kSplitBulkLength) ? length % kSplitBulkLength : kSplitBulkLength;
  }
  return context;
}

// Packs whole packets into a piece until the next one would exceed the byte or packet limit. If
// the maximum were 1000 bytes, packets of 400, 400 and 400 would become pieces of 800 and 400
// bytes at offsets 0 and 800. Null makes submit_split() answer EINVAL before anything reaches the
// kernel.
std::unique_ptr<SplitContext> USBDeviceProxy::Impl::cut_isoc(usbdevfs_urb* urb) {
  static const char* const kFunction = "prepare_isoc_split_urbs";
  const std::size_t maximum = static_cast<std::size_t>(facts_.maxIsoBufferLength);
  if (urb->number_of_packets < 0) return nullptr;
  auto context = std::make_unique<SplitContext>(urb);
  context->records.reserve(2);
  // offset and index are the first byte and first packet of the piece being gathered; bytes and
  // packets are what it holds so far.
  std::size_t offset = 0, index = 0, bytes = 0, packets = 0;

  auto close = [&]() -> bool {
    if (context->records.size() == kMaxSplitUrbs) {
      split_limit(urb);
      return false;
    }
    // The pieces point into the caller's buffer: they may not reach past it.
    if (offset + bytes > static_cast<std::size_t>(std::max(urb->buffer_length, 0))) {
      Log::printf(3, "%s: packets need %zu bytes, buffer_length %d", kFunction, offset + bytes,
                  urb->buffer_length);
      return false;
    }
    usbdevfs_urb* record = context->addRecord();
    record->buffer = static_cast<char*>(urb->buffer) + offset;
    record->buffer_length = static_cast<int>(bytes);
    record->number_of_packets = static_cast<int>(packets);
    for (std::size_t k = 0; k < packets; ++k)
      record->iso_frame_desc[k] = urb->iso_frame_desc[index + k];
    // Without ISO_ASAP the caller chose the start frame, so each piece starts later by the number
    // of packets before it: start_frame 100 with 40 earlier packets gives 140.
    if (!(urb->flags & USBDEVFS_URB_ISO_ASAP))
      record->start_frame = urb->start_frame + static_cast<int>(index);
    offset += bytes;
    index += packets;
    bytes = 0;
    packets = 0;
    return true;
  };

  const std::size_t total = static_cast<std::size_t>(urb->number_of_packets);
  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t length = urb->iso_frame_desc[k].length;
    // A packet cannot be divided, so one that is larger than a whole piece fails the entire URB.
    if (length > maximum) {
      Log::printf(3, "%s: iso_frame_desc[%d].length(%zu) > max(%zu)", kFunction,
                  static_cast<int>(k), length, maximum);
      return nullptr;
    }
    // Since length alone fits the maximum, this is true only when the open piece already holds a
    // packet, so no empty piece is closed here. It also keeps packets within kMaxIsoPackets.
    if (bytes + length > maximum || packets > kMaxIsoPackets - 1) {
      if (!close()) return nullptr;
    }
    bytes += length;
    ++packets;
  }
  // Closes the piece still open after the loop. A URB with no packets gets one empty piece here.
  if (!close()) return nullptr;
  return context;
}

// An error is returned only while the kernel holds nothing, that is, when cutting fails or the
// first piece is refused. Once one piece is accepted the answer is 0, and the outcome is left to
// the completion callback.
int USBDeviceProxy::Impl::submit_split(usbdevfs_urb* urb) {
  std::unique_ptr<SplitContext> made = cut(urb);
  if (!made || made->records.empty()) return EINVAL;
  const ContextPtr context(std::move(made));
  const std::size_t count = context->records.size();
  {
    // All pieces are registered before the first ioctl, because the reaper may see a piece
    // complete before the submitting call has returned.
    std::lock_guard<std::mutex> lock(splitMutex_);
    for (const auto& record : context->records) splits_.emplace(record->urb(), context);
  }
  const bool trace = impl::trace_urb();
  for (std::size_t i = 0; i < count && context->abort.load() == 0; ++i) {
    usbdevfs_urb* record = context->records[i]->urb();
    const int rc = ioctl(USBDEVFS_SUBMITURB, record, false);
    if (rc == 0) ++context->submitted;
    if (trace)
      Log::printf(7,
                  "[S] #%zu submit: flags %#x, buffer_length %d, start_frame %d, "
                  "number_of_packets %d, irp %u => %d %s",
                  i, record->flags, record->buffer_length, record->start_frame,
                  record->number_of_packets, irpOf(urb), rc, errorText(rc));
    if (rc == 0) continue;
    if (i == 0) {
      // The first piece was refused, so no completion will come to clean up, and the entries are
      // taken out here.
      std::lock_guard<std::mutex> lock(splitMutex_);
      for (const auto& piece : context->records) splits_.erase(piece->urb());
      return rc;
    }
    // EREMOTEIO means that an earlier piece already broke the chain and the kernel is cancelling
    // the rest itself. After other errors the accepted pieces have to be discarded here.
    if (!(rc == EREMOTEIO && isBulkOrInterrupt(urb))) cancel_records(*context);
    break;
  }
  // Raising finished on the reaper thread keeps it in order with complete_split(): either this
  // handler sees the last completion or a later complete_split() sees finished, so finish() runs
  // once. It also keeps the callback on that thread. The generation check drops a handler left
  // over from before a close().
  if (context->submitted.load() < count && !context->finished.load()) {
    const std::uint64_t generation = generation_;
    boost::asio::post(io_, [this, context, generation] {
      if (generation != generation_) return;
      context->finished = true;
      if (context->allDone())
        finish(context);
      else if (context->abort.load() != 0)
        cancel_records(*context);  // an abort that gave up waiting leaves pieces running
    });
  }
  return 0;
}

// Runs on the reaper thread for each registered piece. The entry is removed at once, and the local
// pointer keeps the context alive even when it was the last one.
void USBDeviceProxy::Impl::complete_split(usbdevfs_urb* record) {
  ContextPtr context;
  {
    std::lock_guard<std::mutex> lock(splitMutex_);
    const auto found = splits_.find(record);
    if (found == splits_.end()) {
      Log::printf(3, "%s: urb %p not found", "complete_split", static_cast<void*>(record));
      return;
    }
    context = found->second;
    splits_.erase(found);
  }
  ++context->completed;
  if (impl::trace_urb())
    Log::printf(7,
                "[S] #%td completed: status %d, actual_length %d, start_frame %d, error_count %d, "
                "irp %u",
                static_cast<std::ptrdiff_t>(context->indexOf(record)), record->status,
                record->actual_length, record->start_frame, record->error_count,
                irpOf(context->urb));
  if (context->allDone()) {
    finish(context);
    return;
  }
  // ECONNRESET and ENOENT are how unlinked URBs end, so cancelled pieces do not count as new
  // failures.
  const bool failed =
      record->status < 0 && record->status != -ECONNRESET && record->status != -ENOENT;
  // With continuation the kernel itself cancels the rest of a bulk chain.
  const bool kernelCancels = record->type == USBDEVFS_URB_TYPE_BULK && facts_.bulkContinuation;
  std::int32_t expected = 0;
  // Only the first failure moves abort from 0 to 1 and starts the abort. The nonzero value also
  // stops the loop in submit_split().
  if (failed && !kernelCancels && context->abort.compare_exchange_strong(expected, 1))
    abort_rest(context);
}

// Waits for the submitter to stop before cancelling, by posting itself again. abort starts at 1,
// so after 15 pauses of 50 ms, about 750 ms, the next call raises it to 17 and gives up; the
// handler posted by submit_split() then does the cancelling.
void USBDeviceProxy::Impl::abort_rest(const ContextPtr& context) {
  if (context->allDone()) return;
  if (context->finished.load() || context->submitted.load() == context->records.size()) {
    cancel_records(*context);
    return;
  }
  // The submitter is still at work; the raised counter stops it.
  if (++context->abort > 16) return;
  usbfs::host().sleep(std::chrono::milliseconds(50));
  const std::uint64_t generation = generation_;
  boost::asio::post(io_, [this, context, generation] {
    if (generation == generation_) abort_rest(context);
  });
}

// Relies on pieces completing in order: with 5 submitted and 2 completed, it discards indexes 4, 3
// and 2. Going backwards keeps a later piece from starting once an earlier one is gone. A piece
// that cannot be discarded is only logged; the result is 0 if at least one was discarded and
// EINVAL otherwise.
int USBDeviceProxy::Impl::cancel_records(SplitContext& context) {
  bool discarded = false;
  const long last = static_cast<long>(context.submitted.load()) - 1;
  const long first = static_cast<long>(context.completed.load());
  for (long i = last; i >= first; --i) {
    usbdevfs_urb* record = context.records[static_cast<std::size_t>(i)]->urb();
    const int rc = ioctl(USBDEVFS_DISCARDURB, record, false);
    if (rc != 0) {
      Log::printf(3, "[S] #%ld cancel, irp %u => %d %s", i, irpOf(context.urb), rc,
                  std::strerror(rc));
    } else {
      discarded = true;
      if (impl::trace_urb()) Log::printf(7, "[S] #%ld cancelled, irp %u", i, irpOf(context.urb));
    }
  }
  return discarded ? 0 : EINVAL;
}

// splits_ is keyed by piece, so finding the caller's URB takes a linear search. The shared pointer
// returned keeps the context alive if the reaper finishes it meanwhile.
USBDeviceProxy::Impl::ContextPtr USBDeviceProxy::Impl::find_context(const usbdevfs_urb* caller) {
  std::lock_guard<std::mutex> lock(splitMutex_);
  for (const auto& entry : splits_)
    if (entry.second->urb == caller) return entry.second;
  return nullptr;
}

int USBDeviceProxy::Impl::cancel_split(usbdevfs_urb* urb) {
  const ContextPtr context = find_context(urb);
  if (!context) return EINVAL;
  return cancel_records(*context);
}

void USBDeviceProxy::Impl::finish(const ContextPtr& context) {
  const std::size_t count = context->records.size();
  const std::uint32_t completed = context->completed.load();
  // Pieces that never completed are still registered, and their entries would keep the context
  // alive.
  if (completed < count) {
    std::lock_guard<std::mutex> lock(splitMutex_);
    for (const auto& record : context->records) splits_.erase(record->urb());
  }
  usbdevfs_urb* urb = context->urb;
  urb->actual_length = 0;
  urb->error_count = 0;
  urb->status = 0;
  std::size_t packetIndex = 0;
  for (std::uint32_t i = 0; i < completed && i < count; ++i) {
    const usbdevfs_urb* record = context->records[i]->urb();
    if (isBulkOrInterrupt(record)) {
      const int actual = std::clamp(record->actual_length, 0, record->buffer_length);
      char* target = static_cast<char*>(urb->buffer) + urb->actual_length;
      // Closes the gap a short piece leaves. If pieces were 1000 bytes and the first brought 600,
      // the second moves from offset 1000 to 600. The ranges can overlap, hence memmove; after
      // full pieces the addresses match and nothing is copied.
      if (target != record->buffer && actual > 0)
        std::memmove(target, record->buffer, static_cast<std::size_t>(actual));
      urb->actual_length += actual;
    } else {
      // Isochronous data stays where it is; only the packet results go back, in the order in which
      // they were cut.
      for (int k = 0; k < record->number_of_packets; ++k)
        urb->iso_frame_desc[packetIndex++] = record->iso_frame_desc[k];
      urb->actual_length += record->actual_length;
    }
    urb->error_count += record->error_count;
    // The first nonzero status wins, so later cancellations do not hide the error that caused
    // them.
    if (urb->status == 0 && record->status != 0) urb->status = record->status;
  }
  completion_(urb);
}

}  // namespace tilo
