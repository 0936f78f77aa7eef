#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/work_loop.h"
#include "net/io_transport.h"

namespace corvane::IO {

class TransportImpl : public Transport, public std::enable_shared_from_this<TransportImpl> {
 public:
  // Longest delimiter receive.
  static constexpr size_t kUntilLimit = 1048576;
  // The receive buffer starts small, grows by at most doubling (one step at
  // least) as bytes arrive, and shrinks back after anything past the resting size.
  static constexpr size_t kRecvInitial = 4096;
  static constexpr size_t kRecvStep = 65536;
  static constexpr size_t kRecvResting = 65536;

  explicit TransportImpl(const Socket::Ptr& socket);
  ~TransportImpl() override;

  void Launch();
  // Marks the transport dead, closes the socket (waking blocked calls) and
  // stops both loops after what is due has run. Any thread, any number of times.
  void Terminate();

  void Shutdown() override { Terminate(); }
  std::string GetDescription() const override { return socket_->GetDescription(); }
  int GetType() const override { return socket_->GetType(); }
  bool IsOpen() const override { return socket_->IsOpen(); }
  void GetStatistics(uint64_t& received, uint64_t& sent) override;
  // Bytes the receive buffer holds now; any thread.
  size_t ReceiveBufferCapacity() const { return recv_capacity_; }
  void SetDirection(Direction direction) override { direction_ = direction; }
  Direction GetDirection() const override { return direction_; }

  int Send(const void* data, size_t length) override;
  int Send(const void* data, size_t length, int& error) override;
  bool Send(const void* data, size_t length, OnSent done) override;
  bool SendShared(std::shared_ptr<const void> owner, const void* data, size_t length,
                  OnSent done) override;
  bool Recv(size_t size, OnRecv done) override;
  bool RecvExact(size_t size, OnRecv done) override;
  bool RecvUntil(char delimiter, OnRecv done) override;
  bool RecvUntilChars(std::string delimiter, OnRecv done) override;
  bool RecvExactInto(void* destination, size_t size, OnRecv done) override;

 private:
  enum class RecvKind { kSome, kExact, kUntil, kUntilChars };

  // Whether an operation may be queued: the transport lives and the caller
  // gave a completion (both logged when not).
  bool Queueable(bool has_completion) const;
  bool PostRecv(RecvKind kind, size_t size, char delimiter, std::string delimiters, OnRecv done);
  size_t DoSend(const uint8_t* data, size_t length, int& error);
  // One read of at most `room` bytes; a failure is logged with the `missing`
  // bytes the receive still wanted.
  int ReadSome(uint8_t* destination, size_t room, size_t missing, int& error);
  size_t DoRecv(size_t length, bool exact, int& error);
  size_t DoRecvInto(uint8_t* destination, size_t length, int& error);
  size_t DoRecvUntil(size_t limit, const char* delimiter, size_t delimiter_length, int& error);
  bool GrowRecvBuffer(size_t count, size_t limit, int& error);

  std::atomic<bool> dead_{false};
  Socket::Ptr socket_;
  std::atomic<Direction> direction_{0};
  Core::WorkLoop::Ptr recv_loop_;
  Core::WorkLoop::Ptr send_loop_;
  // One write at a time, whether on the send loop or by a synchronous caller.
  std::mutex write_mutex_;
  // Sends posted to the send loop and not yet written (or dropped unrun with
  // the loop): while any is, a synchronous send queues behind them.
  std::atomic<size_t> queued_{0};
  // Touched only on the receive loop.
  std::vector<uint8_t> recv_buffer_;
  std::atomic<size_t> recv_capacity_{0};
};

}  // namespace corvane::IO
