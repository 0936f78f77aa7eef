#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::IO {

// A blocking byte-stream endpoint. One thread may read while another writes,
// and Close may come from a third thread while both are blocked; it wakes them.
//
// Read: 0 for length 0 (code untouched); otherwise blocks for at least one
// byte and returns the count (code untouched), 0 with code 104 at the orderly
// end of the stream, or a negative value with the implementation's code.
// Write: blocks until at least one byte is accepted and returns the count
// (possibly short), or a value below 1 with the implementation's code.
// Without a connection both fail without touching a released descriptor.
class Socket {
 public:
  using Ptr = std::shared_ptr<Socket>;

  explicit Socket(std::string description) : description_(std::move(description)) {}
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  virtual int Read(void* buffer, size_t length, int* error) = 0;
  virtual int Write(const void* data, size_t length, int* error) = 0;
  virtual bool IsOpen() = 0;
  // Ends the connection and releases the descriptor; a second call does nothing.
  virtual void Close() = 0;
  // 1 for TLS, 2 for UDT.
  virtual int GetType() = 0;
  // Bound in milliseconds on a Write that gets no byte accepted (0: none);
  // past it the Write fails with ETIMEDOUT (110).
  virtual void SetWriteTimeout(int64_t milliseconds) { write_timeout_ms_.store(milliseconds); }
  int64_t GetWriteTimeout() const { return write_timeout_ms_.load(); }

  std::string GetDescription() const { return description_; }
  uint64_t BytesReceived() const { return bytes_received_.load(std::memory_order_relaxed); }
  uint64_t BytesSent() const { return bytes_sent_.load(std::memory_order_relaxed); }

 protected:
  // Written only by the reading (resp. writing) thread; read by any.
  void CountReceived(uint64_t count) {
    bytes_received_.fetch_add(count, std::memory_order_relaxed);
  }
  void CountSent(uint64_t count) { bytes_sent_.fetch_add(count, std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<int64_t> write_timeout_ms_{0};
  const std::string description_;
};

}  // namespace corvane::IO
