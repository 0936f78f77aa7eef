#pragma once

#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/descriptors/descriptor_model.h"
#include "usb/engine/server/pending_table.h"
#include "usb/engine/server/stream_context.h"
#include "usb/engine/usbfs/pnp_info.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

// Read-ahead streams of the sharing side: one read always in flight on a
// bulk or interrupt IN pipe, its data buffered, the attaching side's
// requests answered from the buffer.
namespace tilo {

// What a stream needs from the back end that opened it.
class ReadAheadBackEnd {
 public:
  virtual ~ReadAheadBackEnd() = default;
  virtual USBDeviceProxy& streamProxy() = 0;
  // Sends one answer on the link; the result of Net::send.
  virtual int sendStreamAnswer(const WUNP_common& answer) = 0;
  // The request that opens a stream waits in the pending table, where a
  // cancel finds it; it leaves the table when the stream answers it.
  virtual int addPending(const std::shared_ptr<WUNP_in>& record) = 0;
  virtual void takePending(std::uint32_t irp) = 0;
};

// The usbfs back end's side of its streams: its device file, its pending
// table and its link.
class ServerReadAhead final : public ReadAheadBackEnd {
 public:
  using Send = std::function<int(const WUNP_common&)>;
  ServerReadAhead(USBDeviceProxy& proxy, PendingTable& table, Send send)
      : proxy_(proxy), table_(table), send_(std::move(send)) {}
  USBDeviceProxy& streamProxy() override { return proxy_; }
  int sendStreamAnswer(const WUNP_common& answer) override { return send_(answer); }
  int addPending(const std::shared_ptr<WUNP_in>& record) override { return table_.add(record); }
  void takePending(std::uint32_t irp) override { table_.take(irp); }

 private:
  USBDeviceProxy& proxy_;
  PendingTable& table_;
  Send send_;
};

class LinuxStreamContext : public StreamContext,
                           public std::enable_shared_from_this<LinuxStreamContext> {
 public:
  // Bytes a stream reads ahead of its consumers (at least one read).
  static constexpr std::size_t kMaxAheadBytes = 1u << 20;
  // Reads a stream holds ahead (short interrupt reports fill no byte bound).
  static constexpr std::size_t kMaxAheadBlocks = 64;

  explicit LinuxStreamContext(ReadAheadBackEnd* backEnd);
  ~LinuxStreamContext() override;

  // Answers the record from the buffer when data waits and nobody is ahead
  // of it, else queues it.
  void request(const std::shared_ptr<WUNP_common>& record);
  // Starts the next read unless one is in flight, the stream has ended, or
  // the buffer is full (kMaxAheadBytes or kMaxAheadBlocks; the consumers
  // then resume it).
  void resume();
  // Discards the reads in flight (a cancel of the stream's requests).
  void cancelReads(std::uint32_t irp);
  // A read came back (reaper thread).
  void completed(usbdevfs_urb* urb);
  // The back end is going: nothing more is read or sent.
  void detach();

  std::size_t aheadLimit() const;
  std::size_t readsInFlight();
  bool reading() const { return reading_; }

 private:
  int submit();
  // Fills the record from the blocks; false when it holds no URB.
  bool fill(WUNP_common& record);
  // Under waitingMutex: the answer goes to the outbox in fill order.
  void answerLocked(const std::shared_ptr<WUNP_common>& record);
  void answerWaiting();
  void cancelWaiting();
  // Sends the outbox; one thread at a time, no stream lock held.
  void drainOutbox();

  std::atomic<ReadAheadBackEnd*> backEnd_;
  std::unordered_map<usbdevfs_urb*, buffer> inFlight_;  // guarded by waitingMutex
  bool openingAnswered_ = false;                        // guarded by waitingMutex
  std::mutex resumeMutex_;  // guards reading_ changes with the buffer check
  std::atomic<bool> reading_{false};
  std::atomic<bool> ended_{false};
  std::mutex outboxMutex_;
  std::deque<std::shared_ptr<WUNP_common>> outbox_;
  bool draining_ = false;
};

// Bytes each read asks for: the request's length for a record with Stream
// set, else one packet, and for bulk endpoints 128 packets within the
// endpoint's maximum transfer size; never more than that size.
std::uint32_t readAheadSize(const EndpointDescr& endpoint, std::uint32_t length, bool streamFlag);

// For an incoming bulk or interrupt transfer: true when a stream took the
// record (it is answered later, the dispatcher sends nothing), false when
// it takes the normal path.
bool readAheadDecision(ReadAheadBackEnd& backEnd, std::uint32_t deviceId,
                       const std::shared_ptr<WUNP_in>& record, const EndpointDescr& endpoint,
                       std::uint32_t length, const PnPInfo* facts);

// Called first by the back end's completion: true when the URB was a
// read-ahead read (then handled), false for any other URB.
bool completeReadAhead(usbdevfs_urb* urb);

// A cancel for a record on this endpoint: discards the stream's reads.
void cancelStreamReads(std::uint32_t deviceId, const EndpointDescr& endpoint, std::uint32_t irp);

// A cancel of the request that opened one of `owner`'s streams: discards
// that stream's reads (the request itself has no usbfs URB to cancel).
void cancelStreamOpening(const void* owner, std::uint32_t irp);

// Shutdown, after the device file is closed: every stream of `owner` leaves
// the registry, reads nothing more and sends nothing more.
void endStreams(const void* owner);

}  // namespace tilo
