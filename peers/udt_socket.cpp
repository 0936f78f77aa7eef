#include "peers/udt_socket.h"

#include <udt/udt.h>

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
    if (error) *error = UDT::getlasterror_code();
    return sent;
  }
  CountSent(static_cast<uint64_t>(sent));
  return sent;
}

bool UDTSocket::IsOpen() { return handle_.load() > 0; }

void UDTSocket::Close() {
  const int old = handle_.exchange(0);
  if (old > 0) UDT::close(old);
}

}  // namespace corvane::Net
