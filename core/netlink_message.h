#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The framing of netlink datagrams as the kernel hands them over: the message
// header and the walk from one message to the next. No I/O; every length the
// kernel states is checked against the bytes actually present.
namespace corvane::Core::Netlink {

inline constexpr size_t kHeaderSize = 16;  // nlmsghdr
inline constexpr uint16_t kTypeError = 2;
inline constexpr uint16_t kTypeDone = 3;

struct Header {
  uint32_t length = 0;
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t sequence = 0;
  uint32_t port_id = 0;
};

// A field at `at`, in the host's byte order as netlink carries it; the
// caller has checked that its bytes are present.
template <typename T>
T ReadField(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
void WriteField(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

// Messages and attributes start on 4-byte boundaries.
constexpr size_t Align4(size_t length) { return (length + 3) & ~size_t{3}; }

// The message header at `offset`; false when fewer than 16 bytes remain or
// the stated length is below 16 or runs past `size`.
bool ReadHeader(const uint8_t* data, size_t size, size_t offset, Header& header);

// Writes a request header (host order, as netlink wants) at the start of `out`,
// which holds at least kHeaderSize bytes.
void WriteHeader(uint8_t* out, const Header& header);

}  // namespace corvane::Core::Netlink
