#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "net/io_socket.h"

namespace corvane::Net {

// A byte-stream socket over one connected UDT socket (blocking mode). UDT's
// own error codes travel out of Read and Write as they are, but for its send
// time-out, which is ETIMEDOUT like every socket's.
class UDTSocket : public IO::Socket {
 public:
  static std::shared_ptr<UDTSocket> Create(const std::string& name, int handle);

  UDTSocket(const std::string& name, int handle);
  ~UDTSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsOpen() override;
  void Close() override;
  int GetType() override { return 2; }
  void SetWriteTimeout(int64_t milliseconds) override;

 private:
  // -1 fresh, the connection, 0 once closed.
  std::atomic<int> handle_;
};

}  // namespace corvane::Net
