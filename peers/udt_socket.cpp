/*
 * Carries a socket's reads and writes over to UDT, with the handle in one atomic that Close swaps
 * for 0, so IsOpen and later calls see the closing without a lock.
 */
#include "peers/udt_socket.h"

#include <udt/udt.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace corvane::Net {

std::shared_ptr<UDTSocket> UDTSocket::Create(const std::string& name, int handle) {
  return std::make_shared<UDTSocket>(name, handle);
}

UDTSocket::UDTSocket(const std::string& name, int handle) : IO::Socket(name), handle_(handle) {}

UDTSocket::~UDTSocket() { Close(); }

int UDTSocket::Read(void* buffer, size_t length, int* error) {
  if (length == 0) return 0;
  const int got = UDT::recv(handle_.load(), static_cast<char*>(buffer), static_cast<int>(length), 0);
  if (got < 0) {
    if (error) *error = UDT::getlasterror_code();
    return got;
  }
  CountReceived(static_cast<uint64_t>(got));
  return got;
}

int UDTSocket::Write(const void* data, size_t length, int* error) {
  const int sent =
      UDT::send(handle_.load(), static_cast<const char*>(data), static_cast<int>(length), 0);
  if (sent < 0) {
    const int code = UDT::getlasterror_code();
    if (error) *error = code == CUDTException::ETIMEOUT ? ETIMEDOUT : code;
    return sent;
  }
  // With no write time-out set, a 0 from UDT is not taken for one and goes back to the caller as
  // 0.
  if (sent == 0 && GetWriteTimeout() > 0) {
    // The send time-out passed with nothing taken.
    if (error) *error = ETIMEDOUT;
    return -1;
  }
  CountSent(static_cast<uint64_t>(sent));
  return sent;
}

void UDTSocket::SetWriteTimeout(int64_t milliseconds) {
  IO::Socket::SetWriteTimeout(milliseconds);
  const int handle = handle_.load();
  // Zero or less becomes -1, UDT's value for no limit; 3,000,000,000 ms is cut to INT_MAX
  // (2,147,483,647) instead of wrapping.
  int value = milliseconds > 0 ? static_cast<int>(std::min<int64_t>(milliseconds, INT_MAX)) : -1;
  if (handle > 0) UDT::setsockopt(handle, 0, UDT_SNDTIMEO, &value, sizeof value);
}

bool UDTSocket::IsOpen() { return handle_.load() > 0; }

void UDTSocket::Close() {
  // One caller alone gets the old handle, so a second Close, or the destructor after it, finds 0
  // and closes nothing twice.
  const int old = handle_.exchange(0);
  if (old > 0) UDT::close(old);
}

}  // namespace corvane::Net
