#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/io_socket.h"
#include "net/socket_tools.h"

namespace corvane {
namespace Net {

// TLS over a connected descriptor. The descriptor is non-blocking: every
// library call runs under one lock and the waits for readiness happen outside
// it, so a blocked read never holds up a write. A write seals its records
// under the lock and hands them to the descriptor outside it, so a reader
// waits for the sealing only, never for the system call and the network path
// below it. Close shuts the descriptor down, which wakes both; the descriptor
// is released once no call still waits on it.
class SSLSocket : public IO::Socket {
 public:
  static std::shared_ptr<SSLSocket> Create(const std::string& description, ::SSL* connection);

  SSLSocket(const std::string& description, ::SSL* connection);
  ~SSLSocket() override;

  int Read(void* buffer, size_t length, int* error) override;
  int Write(const void* data, size_t length, int* error) override;
  bool IsOpen() override;
  void Close() override;
  int GetType() override { return 1; }

  // Bytes a read takes in at once at most. A write seals its records until
  // kGathered bytes of it are taken and hands them over in one call. Both
  // are kept below a device link's 64 KiB transfer: the peer starts opening
  // the first records while the last are sealed, which gains more than the
  // system call saved by sealing a whole transfer first.
  static constexpr size_t kReadAhead = 64 * 1024;
  static constexpr int kGathered = 48 * 1024;

 private:
  // The library's record sink: records are appended to sealed_.
  static int SinkWrite(BIO* sink, const char* data, int length);
  static long SinkControl(BIO* sink, int command, long number, void* pointer);

  int ReadLocked(std::unique_lock<std::mutex>& lock, void* buffer, size_t length, int* error);
  int WriteLocked(std::unique_lock<std::mutex>& lock, const void* data, size_t length, int* error,
                  int64_t deadline);
  // The result of a library call that failed with `code`: `error` set and
  // the failure logged.
  int Failed(int code, int system_error, bool reading, int result, int* error);
  // Hands `bytes` to the descriptor without the lock, waiting for room until
  // `deadline` (steady ms, 0: none); 0 or an errno-style code (ETIMEDOUT past
  // the deadline, kNotConnected once closed).
  int HandOver(const std::vector<uint8_t>& bytes, int64_t deadline);
  // Writes bytes from `done` on as far as the descriptor takes them now,
  // moving `done` on; 0 when all went or the descriptor is full, else an
  // errno-style code.
  int WriteAvailable(const std::vector<uint8_t>& bytes, size_t& done);
  // What sealed_ holds, as far as the descriptor takes it now; under the lock
  // with no hand-over under way.
  void TrySendSealedLocked();
  void LeaveLocked();

  std::mutex mutex_;
  // One writer at a time, from sealing to the end of its hand-over; taken
  // before mutex_, never while holding it.
  std::mutex order_;
  ::SSL* connection_;
  std::atomic<bool> closed_{false};
  int descriptor_ = -1;
  // Calls between their start and their end, waiting or not.
  int users_ = 0;
  bool release_pending_ = false;
  // Sealed records not yet handed over (under mutex_), and those a writer
  // hands over now (its own while handing_ is set).
  std::vector<uint8_t> sealed_;
  std::vector<uint8_t> outgoing_;
  bool handing_ = false;
};

// The bound on one TLS handshake (and on the wait for a peer's close-notify
// in ProbePeer); 30 s unless changed, as tests do.
int64_t GetHandshakeTimeout();
void SetHandshakeTimeout(int64_t milliseconds);

// The errno-style code of a failed library call: the system's own error when
// there was one (ETIMEDOUT, ECONNRESET, ...), EPROTO for a protocol failure,
// 104 for the end of the stream on a read. `system_error` is errno right
// after the call.
int TlsErrorToErrno(int category, int system_error, bool reading);
// The library's text of the calling thread's latest queued error.
std::string TlsErrorText();

// Makes a connection object on the descriptor and completes the handshake as
// server or client; none on failure, with the descriptor unchanged.
::SSL* CreateSSL(SOCKET descriptor, SSL_CTX* context, bool server);

// Puts a descriptor that CreateSSL used back into blocking mode, for callers
// that keep it.
void RestoreBlocking(SOCKET descriptor);

}  // namespace Net
}  // namespace corvane
