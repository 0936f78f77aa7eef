#pragma once

// The thin layer over the virtual host controller's character device: the
// controller registration, the port requests, the URB record of the
// attaching side and the reading of work items. Every function that talks to
// the kernel answers 0, or -1 with errno set.

#include <linux/usb/ch9.h>

#include <cstdint>
#include <string>

#include "usb/engine/core/buffer.h"

namespace vhci {

int create(int fd, int port_count, int* dev_id, int* busnum, int* busnum2, std::string* bus_id);

namespace port {

enum usb_speed : int { full_speed = 0, low_speed = 1, high_speed = 3, super_speed = 4 };

struct stat {
  std::uint16_t status = 0;
  std::uint16_t change = 0;
  std::uint8_t index = 0;
  std::uint8_t flags = 0;
  bool operator==(const stat&) const = default;
};

// Transition bits of diff.
enum transition : int {
  disabled = 0x01,
  suspended = 0x02,
  resuming = 0x04,
  resetting = 0x08,
  powered_on = 0x10,
  powered_off = 0x20,
};

// Ports are numbered 1 to 255; any other number fails with EINVAL before
// the kernel is asked.
int connect(int fd, int port, usb_speed speed);
int disconnect(int fd, int port);
int disable(int fd, int port);
int resumed(int fd, int port);
int set_overcurrent(int fd, int port, bool on);
int reset_done(int fd, int port, bool enable);

int diff(const stat& now, const stat& before);
std::string asString(const stat& s);

}  // namespace port

namespace urb {

enum status : std::int32_t {
  success = 0x00000000,
  pending = 0x10000001,
  short_packet = 0x10000002,
  canceled = 0x30000001,
  timedout = 0x30000002,
  device_disabled = 0x71000001,
  device_disconnected = 0x71000002,
  bit_stuff = 0x72000001,
  crc = 0x72000002,
  no_response = 0x72000003,
  babble = 0x72000004,
  buffer_overrun = 0x72100001,
  buffer_underrun = 0x72100002,
  stall = 0x74000001,
  all_iso_packets_failed = 0x78000001,
  error = 0x7ff00000,
};

enum xfer : std::uint8_t { isoc = 0, intr = 1, ctrl = 2, bulk = 3 };

// One URB of a virtual device. Copies share the two byte vectors.
struct type {
  std::uint64_t handle = 0;
  tilo::buffer buffer;       // the data; at give-back, the bytes transferred
  tilo::buffer iso_packets;  // kIsoPacketSize bytes per packet (iso_packet)
  std::int32_t error_count = 0;
  urb::status status = pending;
  std::int32_t interval = 0;
  std::uint16_t flags = 0;  // bulk URBs only: SHORT_NOT_OK and ZERO_PACKET
  std::uint16_t busnum = 0;
  std::uint8_t devadr = 255;
  std::uint8_t epadr = 0;
  xfer transfer = ctrl;
  std::uint8_t bRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

// One entry of type::iso_packets: offset, packet_length, actual_length
// (u32 each) and status (a urb::status code), little-endian.
struct iso_packet {
  std::uint32_t offset = 0;
  std::uint32_t packet_length = 0;
  std::uint32_t actual_length = 0;
  urb::status status = pending;
  bool operator==(const iso_packet&) const = default;
};
inline constexpr std::size_t kIsoPacketSize = 16;
std::size_t iso_packet_count(const type& urb);
// Out-of-range indexes read an empty entry and write nothing.
iso_packet get_iso_packet(const type& urb, std::size_t index);
void set_iso_packet(type& urb, std::size_t index, const iso_packet& packet);

// Room left in front of the OUT data of a control, bulk or interrupt URB
// fetched from the controller: the attaching side writes its packet headers
// and the forwarded URB there, so the data the kernel copied in is sent
// where it lies.
inline constexpr std::size_t kOutDataHeadroom = 256;

// Ceilings for what a work item may ask for, beyond which it is refused.
inline constexpr std::int32_t kMaxBufferLength = 64 * 1024 * 1024;
inline constexpr std::int32_t kMaxPackets = 1024;

int to_errno(urb::status s, bool isochronous);
urb::status from_errno(int errnoForm, bool isochronous);
const char* asString(urb::status s);
const char* asString(xfer x);
std::string asString(const type& urb);
usb_ctrlrequest& init(usb_ctrlrequest& request, const type& urb);
bool dir_in(const type& urb);
bool should_read(const type& urb);
// For a URB given back without a reply: a non-isochronous IN URB carries no
// bytes then (its buffer was never filled, nor zeroed).
void drop_unfilled_data(type& urb);
int read(int fd, const type& urb);
int giveback(int fd, const type& urb);

}  // namespace urb

namespace event {

enum what_t : int { kPortStatus = 0, kUrb = 1, kCancel = 2 };

struct type {
  port::stat port;
  urb::type urb;
  std::uint64_t handle = 0;  // of a cancelled URB
  int what = 0;
};

// Waits up to timeout_ms for one work item. A URB item whose lengths pass
// the ceilings fails with EMSGSIZE, its handle kept in the event's URB so the
// caller can give it back. The buffer of a non-isochronous IN URB is not
// zeroed: a URB given back without a reply goes through drop_unfilled_data.
int read(int fd, type& ev, int timeout_ms);

}  // namespace event

}  // namespace vhci
