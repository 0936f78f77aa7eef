/*
 * Turns calls on the virtual host controller into fixed-size records, passes them to the
 * controller device's ioctl and decodes what the kernel wrote back into the same bytes. After
 * create has registered a controller, event::read yields port changes, cancelled handles and URBs.
 * A URB for which should_read is true gets its data or packet layout through urb::read, and
 * urb::giveback ends it under the same handle. No state is kept here: the descriptor and the
 * handle tie the calls together.
 */
#include "usb/engine/vhci/vhci.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/vhci_records.h"

namespace vhci {
namespace {

using namespace wire;

std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

int issue(int fd, std::uint32_t request, std::span<std::uint8_t> record) {
  return controllerDevice().ioctl(fd, request, record);
}

// The record holds the port number in one byte, so the range is checked before the cast; 257 would
// otherwise address port 1. The status and change words are sent together: status gives the new
// state of the bits, change tells which of them moved.
int portRequest(int fd, int port, std::uint16_t status, std::uint16_t change,
                std::uint8_t flags = 0) {
  if (port < 1 || port > 255) {
    errno = EINVAL;
    return -1;
  }
  std::array<std::uint8_t, kPortStatusSize> record{};
  write(PortStatus{status, change, static_cast<std::uint8_t>(port), flags}, record);
  return issue(fd, kPortState, record);
}

}  // namespace

// The out pointers may each be null when the caller does not need that value. They are written
// only after the ioctl succeeded, so a failure leaves them untouched.
int create(int fd, int port_count, int* dev_id, int* busnum, int* busnum2, std::string* bus_id) {
  if (port_count < 1 || port_count > 255) {
    errno = EINVAL;
    return -1;
  }
  Registration r;
  r.port_count = static_cast<std::uint8_t>(port_count);
  std::array<std::uint8_t, kRegistrationSize> record{};
  write(r, record);
  if (issue(fd, kRegister, record) != 0) return -1;
  // The same record carries the request and the answer: the kernel fills in the ids, which are
  // decoded over the values sent.
  read(record, r);
  if (dev_id) *dev_id = r.dev_id;
  if (busnum) *busnum = r.busnum;
  if (busnum2) *busnum2 = r.busnum2;
  // The length is bounded by the array, since an id that fills it would have no terminating zero.
  if (bus_id) bus_id->assign(r.bus_id.data(), strnlen(r.bus_id.data(), r.bus_id.size()));
  return 0;
}

namespace port {

// Full speed is the case with neither speed bit set. Super speed has no bit in the status word
// here and travels in the flags byte instead.
int connect(int fd, int port, usb_speed speed) {
  std::uint16_t status = kConnection;
  if (speed == high_speed) status |= kHighSpeed;
  if (speed == low_speed) status |= kLowSpeed;
  return portRequest(fd, port, status, kCConnection, speed == super_speed ? kFlagSuperSpeed : 0);
}

// A status of 0 with the connection change bit reads as "the connection went away"; disable and
// resumed use the same pattern with their own change bits.
int disconnect(int fd, int port) { return portRequest(fd, port, 0, kCConnection); }
int disable(int fd, int port) { return portRequest(fd, port, 0, kCEnable); }
int resumed(int fd, int port) { return portRequest(fd, port, 0, kCSuspend); }

int set_overcurrent(int fd, int port, bool on) {
  return portRequest(fd, port, on ? kOvercurrent : 0, kCOvercurrent);
}

// A successful reset reports the port enabled. A failed one also raises the enable change bit,
// because the port then ends up disabled.
int reset_done(int fd, int port, bool enable) {
  if (enable) return portRequest(fd, port, kEnable, kCReset);
  return portRequest(fd, port, 0, kCReset | kCEnable);
}

// Compares two snapshots and reports edges, not levels, so a bit set in both yields nothing. If
// the enable bit falls while the reset bit rises, the result is 0x01 | 0x08 = 0x09. Several
// transitions can be reported at once, and their order in time is not known.
int diff(const stat& now, const stat& before) {
  const auto rose = [&](std::uint16_t bit) { return !(before.status & bit) && (now.status & bit); };
  const auto fell = [&](std::uint16_t bit) { return (before.status & bit) && !(now.status & bit); };
  int d = 0;
  if (fell(kEnable)) d |= disabled;
  if (rose(kSuspend)) d |= suspended;
  // Resuming is tracked in the flags byte rather than the status word, so the two helpers above do
  // not apply.
  if (!(before.flags & kFlagResuming) && (now.flags & kFlagResuming)) d |= resuming;
  if (rose(kReset)) d |= resetting;
  if (rose(kPower)) d |= powered_on;
  if (fell(kPower)) d |= powered_off;
  return d;
}

}  // namespace port

namespace urb {

std::size_t iso_packet_count(const type& urb) { return urb.iso_packets.size() / kIsoPacketSize; }

// Decodes one 16-byte entry byte by byte, so neither the host's byte order nor alignment matters.
// Index 2 starts at byte 32, with its status at byte 44. The status is a plain cast and may be a
// value outside the enumeration.
iso_packet get_iso_packet(const type& urb, std::size_t index) {
  if (index >= iso_packet_count(urb)) return {};
  const auto b = urb.iso_packets.bytes().subspan(index * kIsoPacketSize, kIsoPacketSize);
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
  };
  return {u32(0), u32(4), u32(8), static_cast<urb::status>(u32(12))};
}

// Writes in place into the byte vector, so copies of the URB that share it see the change too.
void set_iso_packet(type& urb, std::size_t index, const iso_packet& packet) {
  if (index >= iso_packet_count(urb)) return;
  auto b = urb.iso_packets.bytes().subspan(index * kIsoPacketSize, kIsoPacketSize);
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, packet.offset);
  put(4, packet.packet_length);
  put(8, packet.actual_length);
  put(12, static_cast<std::uint32_t>(packet.status));
}

namespace {

struct StatusRow {
  urb::status code;
  const char* name;
  int errnoForm;
  int isoErrnoForm;
};

// One row per status: its name and errno forms (non-isochronous, isochronous).
constexpr StatusRow kStatusRows[] = {
    {success, "success", 0, 0},
    {pending, "pending", -EINPROGRESS, -EINPROGRESS},
    {short_packet, "short_packet", -EREMOTEIO, -EREMOTEIO},
    {canceled, "canceled", -ECONNRESET, -ECONNRESET},
    {timedout, "timedout", -ETIMEDOUT, -ETIMEDOUT},
    {device_disabled, "device_disabled", -ESHUTDOWN, -ESHUTDOWN},
    {device_disconnected, "device_disconnected", -ENODEV, -ENODEV},
    {bit_stuff, "bit_stuff", -EPROTO, -EPROTO},
    {crc, "crc", -EILSEQ, -EILSEQ},
    {no_response, "no_response", -ETIME, -ETIME},
    {babble, "babble", -EOVERFLOW, -EOVERFLOW},
    {buffer_overrun, "buffer_overrun", -ECOMM, -ECOMM},
    {buffer_underrun, "buffer_underrun", -ENOSR, -ENOSR},
    {stall, "stall", -EPIPE, -EPIPE},
    {all_iso_packets_failed, "all_iso_packets_failed", -EPROTO, -EINVAL},
    {error, "error", -EPROTO, -EXDEV},
};

// Null for a code without a row; the callers supply their own fallback.
const StatusRow* findStatus(urb::status s) {
  for (const StatusRow& row : kStatusRows)
    if (row.code == s) return &row;
  return nullptr;
}

}  // namespace

// The transfer kind matters for two statuses only: error becomes -EXDEV for isochronous URBs and
// -EPROTO otherwise, all_iso_packets_failed becomes -EINVAL or -EPROTO.
int to_errno(urb::status s, bool isochronous) {
  const StatusRow* row = findStatus(s);
  if (row == nullptr) return -EPROTO;
  return isochronous ? row->isoErrnoForm : row->errnoForm;
}

// Not an exact inverse of to_errno, since several statuses share -EPROTO: error goes out as
// -EPROTO for a bulk URB and would come back as bit_stuff. Expects the negative form; a positive
// errno ends in the default case.
urb::status from_errno(int e, bool isochronous) {
  switch (e) {
    case 0: return success;
    case -EREMOTEIO: return short_packet;
    case -EINPROGRESS: return pending;
    case -ETIMEDOUT: return timedout;
    case -ESHUTDOWN: return device_disabled;
    case -ECONNRESET:
    case -ENOENT: return canceled;
    case -EILSEQ: return crc;
    case -EOVERFLOW: return babble;
    case -EPROTO: return bit_stuff;
    case -ECOMM: return buffer_overrun;
    case -ENOSR: return buffer_underrun;
    case -ETIME: return no_response;
    case -EPIPE: return stall;
    case -EINVAL: return isochronous ? all_iso_packets_failed : error;
    case -ENODEV: return device_disconnected;
    default: return error;
  }
}

const char* asString(urb::status s) {
  const StatusRow* row = findStatus(s);
  return row ? row->name : nullptr;
}

const char* asString(xfer x) {
  switch (x) {
    case isoc: return "isoc";
    case intr: return "intr";
    case ctrl: return "ctrl";
    case bulk: return "bulk";
  }
  return nullptr;
}

usb_ctrlrequest& init(usb_ctrlrequest& request, const type& urb) {
  request.bRequestType = urb.bRequestType;
  request.bRequest = urb.bRequest;
  request.wValue = urb.wValue;
  request.wIndex = urb.wIndex;
  request.wLength = urb.wLength;
  return request;
}

// A control URB takes its direction from the setup packet, not from the endpoint address, and
// without a data stage (wLength 0) it does not count as IN. For the others the top bit of the
// endpoint address decides: 0x81 is IN, 0x02 is OUT.
bool dir_in(const type& urb) {
  if (urb.transfer == ctrl) return (urb.bRequestType & 0x80) != 0 && urb.wLength != 0;
  return (urb.epadr & 0x80) != 0;
}

// Isochronous URBs with packets need the fetch even when they are IN, because their packet layout
// arrives with it. Otherwise only OUT data has to be fetched.
bool should_read(const type& urb) {
  if (iso_packet_count(urb) > 0) return true;
  return !urb.buffer.empty() && !dir_in(urb);
}

// Shrinking the buffer to nothing keeps giveback from passing stale memory to the kernel as
// received data. Isochronous buffers were zeroed on allocation and stay as they are.
void drop_unfilled_data(type& urb) {
  if (urb.transfer != isoc && dir_in(urb)) urb.buffer.resize(0);
}

// Has the kernel copy the OUT data straight into the URB's buffer and the packet layout into a
// temporary array, which is then converted into the URB's own packet entries. Both addresses must
// stay valid until the ioctl returns.
int read(int fd, const type& urb) {
  const std::size_t packets = iso_packet_count(urb);
  std::vector<std::uint8_t> entries(packets * kIsoEntrySize);
  DataRequest d;
  d.handle = urb.handle;
  tilo::buffer data = urb.buffer;  // shares the vector
  if (!data.empty()) {
    d.buffer = address(data.data());
    d.buffer_length = static_cast<std::int32_t>(data.size());
  }
  if (packets > 0) {
    d.iso_packets = address(entries.data());
    d.packet_count = static_cast<std::int32_t>(packets);
  }
  std::array<std::uint8_t, kMaxRecordSize> storage{};
  const std::span<std::uint8_t> record(storage.data(), dataRequestSize(kNativeWidth));
  // The encoder does not set errno, so it is set here.
  if (!write(d, kNativeWidth, record)) {
    errno = EFAULT;
    return -1;
  }
  if (issue(fd, fetchDataCode(kNativeWidth), record) != 0) return -1;
  type shared = urb;  // the packet vector is shared with the caller's record
  // The sum below is taken in 64 bits: offset 0xFFFFFFFF with length 1 would wrap to 0 in 32 bits
  // and pass. Entries ahead of a bad one have already been stored when the call fails.
  for (std::size_t i = 0; i < packets; ++i) {
    const IsoRequestEntry e = readIsoRequest(
        std::span<const std::uint8_t, kIsoEntrySize>(entries.data() + i * kIsoEntrySize, kIsoEntrySize));
    // The packet layout comes from the kernel: every packet lies inside the buffer.
    if (static_cast<std::uint64_t>(e.offset) + e.packet_length > data.size()) {
      errno = EBADMSG;
      return -1;
    }
    // Nothing has been transferred yet, so each packet starts with actual length 0 and pending.
    set_iso_packet(shared, i, {e.offset, e.packet_length, 0, pending});
  }
  return 0;
}

// The size of the buffer is what the kernel is told was transferred, so it must be trimmed to the
// real byte count beforehand.
int giveback(int fd, const type& urb) {
  const bool isochronous = urb.transfer == isoc;
  const std::size_t packets = iso_packet_count(urb);
  std::vector<std::uint8_t> entries(packets * kIsoEntrySize);
  GiveBack g;
  g.handle = urb.handle;
  g.status = to_errno(urb.status, isochronous);
  tilo::buffer data = urb.buffer;
  if (!data.empty()) {
    g.buffer_actual = static_cast<std::int32_t>(data.size());
    // Only IN data has to travel back; for OUT the count alone is reported.
    if (dir_in(urb)) g.buffer = address(data.data());
  }
  if (packets > 0) {
    for (std::size_t i = 0; i < packets; ++i) {
      const iso_packet p = get_iso_packet(urb, i);
      // Single packets use the non-isochronous errno forms even here: a packet with status error
      // reports -EPROTO, while the URB as a whole would report -EXDEV.
      write(IsoResultEntry{p.actual_length, to_errno(p.status, false)},
            std::span<std::uint8_t, kIsoEntrySize>(entries.data() + i * kIsoEntrySize, kIsoEntrySize));
    }
    g.iso_packets = address(entries.data());
    g.packet_count = static_cast<std::int32_t>(packets);
    g.error_count = urb.error_count;
  }
  std::array<std::uint8_t, kMaxRecordSize> storage{};
  const std::span<std::uint8_t> record(storage.data(), giveBackSize(kNativeWidth));
  if (!write(g, kNativeWidth, record)) {
    errno = EFAULT;
    return -1;
  }
  if (issue(fd, giveBackCode(kNativeWidth), record) == 0) return 0;
  // The kernel no longer holds the URB: it counts as handed back.
  return errno == ECANCELED ? 0 : -1;
}

}  // namespace urb

namespace event {

int read(int fd, type& ev, int timeout_ms) {
  WorkItem w;
  // The record has a signed 16-bit timeout. 40000 is cut to 32767, since a bare cast would make it
  // negative, and negative input becomes 0.
  w.timeout = static_cast<std::int16_t>(timeout_ms < 0 ? 0 : (timeout_ms > 0x7FFF ? 0x7FFF : timeout_ms));
  std::array<std::uint8_t, kWorkItemSize> record{};
  write(w, record);
  if (issue(fd, kFetchWork, record) != 0) return -1;
  read(record, w);
  // Stored before the checks below, so a refused item still tells the caller its kind.
  ev.what = w.kind;
  switch (w.kind) {
    case kWorkPort:
      ev.port = {w.port.status, w.port.change, w.port.index, w.port.flags};
      return 0;
    case kWorkCancel:
      ev.handle = w.handle;
      return 0;
    case kWorkUrb:
      break;
    default:
      errno = EBADMSG;
      return -1;
  }
  const UrbDescription& d = w.urb;
  urb::type u;
  u.buffer = tilo::alloc_buffer_data();
  u.iso_packets = tilo::alloc_buffer_data();
  u.handle = w.handle;
  u.transfer = static_cast<urb::xfer>(d.type);
  u.busnum = d.busnum;
  u.devadr = d.devadr;
  u.epadr = d.epadr;
  // The handle is already in place, so the event copied out on this path identifies the URB.
  if (d.type > urb::bulk) {
    ev.urb = u;
    errno = EBADMSG;
    return -1;
  }
  // Checked before memory is taken for the lengths: 64 MiB exactly still passes, one byte more
  // does not.
  if (d.buffer_length > urb::kMaxBufferLength || d.packet_count > urb::kMaxPackets) {
    u.status = urb::error;
    ev.urb = u;
    errno = EMSGSIZE;
    return -1;
  }
  switch (d.type) {
    // The packet count only sizes the entry array, 8 packets giving 128 bytes; urb::read fills in
    // the layout later.
    case urb::isoc:
      if (d.packet_count > 0)
        u.iso_packets.resize(static_cast<std::size_t>(d.packet_count) * urb::kIsoPacketSize);
      u.interval = d.interval;
      break;
    case urb::intr:
      u.interval = d.interval;
      break;
    case urb::ctrl:
      u.bRequestType = d.bmRequestType;
      u.bRequest = d.bRequest;
      u.wValue = d.wValue;
      u.wIndex = d.wIndex;
      u.wLength = d.wLength;
      break;
    case urb::bulk:
      // Other flag bits from the kernel are dropped.
      u.flags = d.flags & (kShortNotOk | kZeroPacket);
      break;
  }
  // Must follow the switch, since dir_in looks at the setup fields of a control URB that were
  // filled in there.
  if (d.buffer_length > 0) {
    const auto size = static_cast<std::size_t>(d.buffer_length);
    if (d.type == urb::isoc) {
      // Zeroed: packets without a reply go back as they are, and the data
      // fetch may fill fewer bytes.
      u.buffer = tilo::alloc_buffer_data(size);
      u.buffer.resize(size);
    } else if (urb::dir_in(u)) {
      // Filled by the reply, or given back empty without one.
      u.buffer = tilo::alloc_buffer_data(size);
      u.buffer.resize_for_overwrite(size);
    } else {
      // The data fetch overwrites every byte.
      u.buffer = tilo::alloc_buffer_with_room(urb::kOutDataHeadroom, size);
    }
  }
  ev.urb = u;
  return 0;
}

}  // namespace event

}  // namespace vhci
