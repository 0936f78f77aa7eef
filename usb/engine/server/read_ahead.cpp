/*
 * Keeps one read at a time on a bulk or interrupt IN endpoint and answers the requests for that
 * endpoint from the bytes read ahead. readAheadDecision hands a request to the endpoint's stream
 * or opens one; request() answers or queues it, and resume() submits the next read while there is
 * room. The finished URB comes back through completeReadAhead, whose completed() call stores the
 * bytes, answers waiting requests and resumes. Answers pass through an outbox, which sends them in
 * order with no stream lock held. g_reads, shared by the streams, leads from a URB back to its
 * stream.
 */
#include "usb/engine/server/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "usb/engine/core/engine_settings.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/urb.h"
#include "usb/engine/server/endpoint_lookup.h"

namespace tilo {
namespace {

// Reads on the device, by URB address: each holds its stream, so a URB's
// memory outlives anything the kernel may still write into it.
std::mutex g_reads_mtx;
std::unordered_map<usbdevfs_urb*, std::shared_ptr<LinuxStreamContext>> g_reads;

// Windows pipe types of the descriptor model.
constexpr std::uint32_t kPipeBulk = 2;
constexpr std::uint32_t kPipeInterrupt = 3;

bool fixUsb30() {
  static const bool value = impl::readSetting("fix_usb30", 0) != 0;
  return value;
}

std::uint8_t urbTypeOf(std::int32_t pipeType) {
  // The two numberings differ: pipe type 2 (bulk) becomes usbfs type 3, and 3 (interrupt) becomes
  // 1. A value out of range gives 255, which is no usbfs type.
  static constexpr std::uint8_t kMap[] = {USBDEVFS_URB_TYPE_CONTROL, USBDEVFS_URB_TYPE_ISO,
                                          USBDEVFS_URB_TYPE_BULK, USBDEVFS_URB_TYPE_INTERRUPT};
  return pipeType >= 0 && pipeType < 4 ? kMap[pipeType] : 255;
}

void setStatus(WUNP_common& record, std::uint32_t usbd) {
  Urb urb = getURB(record, "stream");
  if (urb.valid()) urb.setStatus(usbd);
  record.Status = static_cast<std::int32_t>(ntstatus_from_usbd(usbd));
}

// A copy whose data is its own, for a record that stays queued.
std::shared_ptr<WUNP_common> detachedCopy(const WUNP_common& record) {
  auto copy = std::make_shared<WUNP_common>(record);
  copy->Data = alloc_buffer_data();
  copy->Data.assign(record.Data.data(), record.Data.size());
  return copy;
}

std::shared_ptr<LinuxStreamContext> streamOf(std::uint32_t deviceId,
                                             const EndpointDescr& endpoint) {
  const auto iface = endpoint.iface.lock();
  if (!iface) return nullptr;
  return std::dynamic_pointer_cast<LinuxStreamContext>(
      getStreamContext(deviceId, iface->interfaceNumber, static_cast<unsigned char>(endpoint.index)));
}

}  // namespace

LinuxStreamContext::LinuxStreamContext(ReadAheadBackEnd* backEnd) : backEnd_(backEnd) {
  // The back end's address is also the key by which cancelStreamOpening and endStreams find its
  // streams.
  owner = backEnd;
}

LinuxStreamContext::~LinuxStreamContext() = default;

std::size_t LinuxStreamContext::aheadLimit() const {
  // Taking the larger value lets a read bigger than kMaxAheadBytes still start on an empty buffer:
  // with 2 MiB per read the limit becomes 2 MiB.
  return std::max<std::size_t>(kMaxAheadBytes, requestSize);
}

std::size_t LinuxStreamContext::readsInFlight() {
  std::lock_guard<std::mutex> lock(waitingMutex);
  return inFlight_.size();
}

void LinuxStreamContext::request(const std::shared_ptr<WUNP_common>& record) {
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // Even with data in the buffer a request goes behind those already waiting, or it would take
    // bytes meant for an older one.
    if (InAvail() == 0 || !waiting.empty()) {
      if (impl::trace_stream())
        Log::printf(7, "stream: irp #%d was postponed (%lu wunps)", static_cast<int>(record->Irp),
                    static_cast<unsigned long>(waiting.size() + 1));
      waiting.push_back(record);
      return;
    }
    answerLocked(record);
  }
  drainOutbox();
  resume();
}

void LinuxStreamContext::resume() {
  {
    // Test and set happen under one lock so that two threads cannot both start a read. With 65536
    // bytes per read and the 1 MiB limit, a read still starts at 983040 buffered bytes but not
    // above that.
    std::lock_guard<std::mutex> lock(resumeMutex_);
    if (ended_ || reading_ || backEnd_ == nullptr) return;
    // Full: the consumers resume it.
    if (BufferedBytes() + requestSize > aheadLimit() || BufferedBlocks() >= kMaxAheadBlocks)
      return;
    reading_ = true;
  }
  if (submit() != 0) {
    std::lock_guard<std::mutex> lock(resumeMutex_);
    reading_ = false;
  }
}

int LinuxStreamContext::submit() {
  ReadAheadBackEnd* backEnd = backEnd_;
  if (backEnd == nullptr) return ENODEV;
  if (impl::trace_stream())
    Log::printf(7, "[S] requesting %zu bytes from 0x%02x/0x%02x", std::size_t{requestSize},
                interfaceNumber, pipeIndex);
  buffer memory = alloc_buffer_data();
  memory.resize(sizeof(usbdevfs_urb));
  memory.fillZero();
  auto* urb = reinterpret_cast<usbdevfs_urb*>(memory.data());
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    inFlight_[urb] = memory;
  }
  urb->buffer_length = static_cast<int>(requestSize);
  urb->buffer = Prepare(requestSize);
  urb->type = urbTypeOf(pipeType);
  urb->flags = 0;
  urb->number_of_packets = 0;
  urb->endpoint = endpointAddress;
  urb->usercontext = static_cast<StreamContext*>(this);
  {
    std::lock_guard<std::mutex> lock(g_reads_mtx);
    // Entered before the submit, because the reaper thread may see the completion before submit()
    // returns; completeReadAhead would then not recognise the URB and would report it as none of
    // its own.
    g_reads[urb] = shared_from_this();
  }
  const int error = backEnd->streamProxy().submit(urb);
  if (error == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(g_reads_mtx);
    g_reads.erase(urb);
  }
  // Once out of the registry, the stream is not found by later requests. This may drop the
  // registry's reference, so the lines after it rely on the caller holding one.
  ended_ = true;
  eraseStreamContext(static_cast<StreamContext*>(this));
  Log::printf(3, "[S] failed to submit async request to 0x%02x/0x%02x (%d)", interfaceNumber,
              pipeIndex, error);
  return error;
}

bool LinuxStreamContext::fill(WUNP_common& record) {
  Urb urb = getURB(record, "do_complete_bulk_int_stream");
  if (!urb.valid()) return false;
  const std::uint32_t want = getTransferBufferLength(urb);
  if (want != 0) {
    const std::size_t length = urb.Length();
    // Room for no more than is buffered: the request's length is the peer's.
    const std::size_t room = std::min<std::size_t>(want, BufferedBytes());
    // The data goes behind the URB header in the same buffer. The resize may move that buffer, so
    // the output pointer is taken after it and the URB is looked up again before its length is
    // written.
    record.Data.resize(length + room);
    auto* out = reinterpret_cast<std::uint8_t*>(record.Data.data()) + length;
    std::size_t copied = 0;
    while (copied < room) {
      unsigned available = 0;
      const std::uint8_t* data = LockData(available);
      if (data == nullptr) break;
      const std::size_t n = std::min<std::size_t>(room - copied, available);
      std::memcpy(out + copied, data, n);
      copied += n;
      const unsigned consumed = Consume(static_cast<unsigned>(n));
      // With requestSize 512, a result of 100 stops the copy even if room is left, so bytes of the
      // next transfer go to the next request.
      if (consumed < requestSize) break;  // a short read ends a transfer
    }
    record.Data.resize(length + copied);
    urb = getURB(record, "do_complete_bulk_int_stream");
    if (!urb.valid()) return false;
    setTransferBufferLength(urb, static_cast<unsigned>(copied));
  }
  setStatus(record, kUsbdSuccess);
  return true;
}

void LinuxStreamContext::answerLocked(const std::shared_ptr<WUNP_common>& record) {
  const unsigned available = InAvail();
  if (fill(*record)) {
    if (impl::trace_stream())
      Log::printf(7, "[S] stream: completing irp #%d with %zu bytes", static_cast<int>(record->Irp),
                  std::size_t{available});
  } else {
    Log::printf(3, "[S] stream: failed to complete irp #%d", static_cast<int>(record->Irp));
    setStatus(*record, kUsbdStallPid);
  }
  // The opening request sits in the pending table and must leave it once; the flag keeps a later
  // record with the same Irp number from removing another entry.
  if (record->Irp == openingIrp && !openingAnswered_) {
    openingAnswered_ = true;
    if (ReadAheadBackEnd* backEnd = backEnd_) backEnd->takePending(record->Irp);
  }
  std::lock_guard<std::mutex> lock(outboxMutex_);
  outbox_.push_back(record->Stream ? detachedCopy(*record) : record);
}

void LinuxStreamContext::answerWaiting() {
  // One read can serve several requests: 1024 buffered bytes and three requests of 512 give two
  // answers, and the third waits for the next read.
  while (InAvail() != 0) {
    const std::shared_ptr<WUNP_common> record = LockWunp();
    if (!record) break;
    answerLocked(record);
    PopWunp();
  }
  drainOutbox();
}

void LinuxStreamContext::cancelWaiting() {
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    while (!waiting.empty()) {
      std::shared_ptr<WUNP_common> record = waiting.front();
      waiting.pop_front();
      setStatus(*record, kUsbdCanceled);
      if (record->Irp == openingIrp && !openingAnswered_) {
        openingAnswered_ = true;
        if (ReadAheadBackEnd* backEnd = backEnd_) backEnd->takePending(record->Irp);
      }
      std::lock_guard<std::mutex> outbox(outboxMutex_);
      outbox_.push_back(record);
    }
  }
  drainOutbox();
}

void LinuxStreamContext::drainOutbox() {
  std::unique_lock<std::mutex> lock(outboxMutex_);
  if (draining_) return;  // the thread draining now sends these too, in order
  draining_ = true;
  while (!outbox_.empty()) {
    std::shared_ptr<WUNP_common> answer = std::move(outbox_.front());
    outbox_.pop_front();
    // Other threads can queue answers during the send. The last emptiness test and the clearing of
    // draining_ happen under the same hold of the lock, so an answer queued at the last moment is
    // not left behind.
    lock.unlock();
    if (ReadAheadBackEnd* backEnd = backEnd_) backEnd->sendStreamAnswer(*answer);
    lock.lock();
  }
  draining_ = false;
}

void LinuxStreamContext::cancelReads(std::uint32_t irp) {
  ReadAheadBackEnd* backEnd = backEnd_;
  if (backEnd == nullptr) return;
  std::vector<usbdevfs_urb*> reads;
  {
    std::lock_guard<std::mutex> lock(waitingMutex);
    // The addresses are copied so that the lock is not held during the cancel calls; completed()
    // needs the same mutex. Waiting requests are not answered here: a discarded read comes back
    // with -ENOENT or -ECONNRESET, and its completion cancels them.
    for (const auto& entry : inFlight_) reads.push_back(entry.first);
  }
  for (usbdevfs_urb* urb : reads) {
    const int error = backEnd->streamProxy().cancel(urb);
    if (error != 0)
      Log::printf(3, "[S] %s: #%d %s, irp %u", "do_cancel_irp", error, std::strerror(error), irp);
    else if (impl::trace_urb())
      Log::printf(7, "[S] %s: irp %u was cancelled", "do_cancel_irp", irp);
  }
}

void LinuxStreamContext::completed(usbdevfs_urb* urb) {
  ReadAheadBackEnd* backEnd = backEnd_;
  if (backEnd == nullptr || ended_) {
    if (backEnd == nullptr) Log::printf(3, "Cannot complete URB, server gone");
    return;
  }
  buffer memory;  // the URB's memory, released when this completion is done
  auto releaseRead = [&] {
    std::lock_guard<std::mutex> lock(waitingMutex);
    const auto found = inFlight_.find(urb);
    if (found == inFlight_.end()) return;
    memory = std::move(found->second);
    inFlight_.erase(found);
  };
  const int status = urb->status;
  const unsigned char endpoint = urb->endpoint;
  switch (status) {
    case 0:
      // The bytes must be committed before answerWaiting looks for them. max() keeps a negative
      // length from turning into a huge unsigned one.
      Commit(static_cast<unsigned>(std::max(urb->actual_length, 0)));
      releaseRead();
      answerWaiting();
      break;
    case -EPIPE:
      Log::printf(3, "[S] stream: pipe was stalled (0x%02x/0x%02x)", interfaceNumber, pipeIndex);
      releaseRead();
      backEnd->streamProxy().clear_halt_and_reset(endpoint);
      break;
    case -ETIME:
      Log::printf(3, "[S] stream: device not responding (0x%02x/0x%02x)", interfaceNumber,
                  pipeIndex);
      releaseRead();
      backEnd->streamProxy().clear_halt_and_reset(endpoint);
      break;
    case -EIO:
      Log::printf(3, "[S] stream: pipe was aborted (0x%02x/0x%02x)", interfaceNumber, pipeIndex);
      releaseRead();
      break;
    default:
      ended_ = true;
      eraseStreamContext(static_cast<StreamContext*>(this));
      Log::printf(3, "[S] stream: URB failed with %d (0x%02x/0x%02x)", status, interfaceNumber,
                  pipeIndex);
      // A discarded read ends the stream because its requests were
      // cancelled: they get their cancelled answer rather than none.
      if (status == -ECONNRESET || status == -ENOENT) cancelWaiting();
      return;
  }
  {
    std::lock_guard<std::mutex> lock(resumeMutex_);
    // Until this point a request() on another thread finds reading_ set and starts nothing; the
    // resume that follows makes up for it.
    reading_ = false;
  }
  resume();
}

std::uint32_t readAheadSize(const EndpointDescr& endpoint, std::uint32_t length, bool streamFlag) {
  const std::uint32_t ceiling = maxTransferLength(endpoint);
  if (streamFlag && length != 0) return std::min(length, ceiling);
  std::uint32_t size = endpoint.maximumPacketSize;
  if (endpoint.pipeType == kPipeBulk) {
    // A 512-byte bulk packet gives 65536 bytes; an endpoint maximum of 16384 cuts that to 16384.
    // An interrupt endpoint keeps its single packet.
    size *= 128;
    if (endpoint.maximumTransferSize != 0) size = std::min(size, endpoint.maximumTransferSize);
  }
  return std::min(size, ceiling);
}

bool readAheadDecision(ReadAheadBackEnd& backEnd, std::uint32_t deviceId,
                       const std::shared_ptr<WUNP_in>& record, const EndpointDescr& endpoint,
                       std::uint32_t length, const PnPInfo* facts) {
  if (endpoint.pipeType != kPipeBulk && endpoint.pipeType != kPipeInterrupt)
    return false;
  if (const auto stream = streamOf(deviceId, endpoint)) {
    stream->request(record);
    return true;
  }
  const bool start = record->Stream ||
                     (fixUsb30() && facts != nullptr && facts->speed == USB_SPEED_SUPER &&
                      facts->removable);
  if (!start) return false;
  const auto iface = endpoint.iface.lock();
  const std::uint32_t size = readAheadSize(endpoint, length, record->Stream);
  if (!iface || size == 0) return false;

  // Must come before the stream sees the record, because answering it takes it out of the table
  // again. A failure is logged and the stream opens regardless.
  const int error = backEnd.addPending(record);
  if (error != 0)
    Log::printf(3, "[S] %s: %s, irp %u", "do_urb_bulk_or_interrupt_transfer",
                std::strerror(error), record->Irp);
  auto stream = std::make_shared<LinuxStreamContext>(&backEnd);
  stream->deviceId = deviceId;
  stream->interfaceNumber = iface->interfaceNumber;
  stream->pipeIndex = static_cast<std::uint8_t>(endpoint.index);
  stream->endpointAddress = endpoint.endpointAddress;
  stream->pipeType = static_cast<std::int32_t>(endpoint.pipeType);
  stream->requestSize = size;
  stream->openingIrp = record->Irp;
  // Stored after its fields are set, since other threads can find the stream from here on.
  storeStreamContext(stream);
  stream->request(record);
  // The first request found an empty buffer and was queued, which starts no read; this call
  // submits the first one.
  stream->resume();
  return true;
}

bool completeReadAhead(usbdevfs_urb* urb) {
  std::shared_ptr<LinuxStreamContext> stream;
  {
    std::lock_guard<std::mutex> lock(g_reads_mtx);
    const auto found = g_reads.find(urb);
    if (found == g_reads.end()) return false;
    // Taking the reference out of the map keeps the stream alive through completed(), even if the
    // registry drops it there.
    stream = std::move(found->second);
    g_reads.erase(found);
  }
  if (!getStreamContext(static_cast<StreamContext*>(stream.get()))) {
    Log::printf(7, "URB completition failed, cannot find context %p", urb->usercontext);
    return true;
  }
  stream->completed(urb);
  return true;
}

void cancelStreamReads(std::uint32_t deviceId, const EndpointDescr& endpoint, std::uint32_t irp) {
  if (const auto stream = streamOf(deviceId, endpoint)) stream->cancelReads(irp);
}

void cancelStreamOpening(const void* owner, std::uint32_t irp) {
  for (const auto& context : registeredStreamContexts(owner)) {
    if (context->openingIrp != irp) continue;
    if (auto stream = std::dynamic_pointer_cast<LinuxStreamContext>(context)) stream->cancelReads(irp);
  }
}

void LinuxStreamContext::detach() {
  std::lock_guard<std::mutex> lock(waitingMutex);
  ended_ = true;
  backEnd_ = nullptr;
  // A null owner is the mark by which endStreams picks the reads to let go.
  owner = nullptr;
}

void endStreams(const void* owner) {
  std::vector<std::shared_ptr<StreamContext>> streams;
  collectStreamContexts(streams, owner);
  for (const auto& stream : streams)
    if (auto ours = std::dynamic_pointer_cast<LinuxStreamContext>(stream)) ours->detach();
  // Reads the closed file never gave back hold their streams; let them go.
  std::vector<std::shared_ptr<LinuxStreamContext>> dropped;
  // Declared after `dropped`, so the lock is released first and the streams let go here are
  // destroyed without g_reads_mtx held.
  std::lock_guard<std::mutex> lock(g_reads_mtx);
  for (auto it = g_reads.begin(); it != g_reads.end();) {
    if (it->second->owner == nullptr) {
      dropped.push_back(std::move(it->second));
      it = g_reads.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tilo
