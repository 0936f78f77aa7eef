/*
 * Tests the vhci functions against a scripted controller device, with no driver involved. The
 * fixture installs the device; each call under test then reaches ScriptedDevice::ioctl, which logs
 * the record as sent and lets the test's script fill in an answer or fail with an errno. Tests
 * check both sides: the bytes that went out, and the values, events or errors that came back. The
 * tests without the fixture cover status conversion, transfer direction and text output, which
 * need no device.
 */
#include "usb/engine/vhci/vhci.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/vhci_records.h"

namespace {

using namespace vhci;
using Bytes = std::vector<std::uint8_t>;

// Records every request and answers through a script.
class ScriptedDevice final : public ControllerDevice {
 public:
  // The record is copied before the script runs, so it shows what the caller sent even when the
  // answer overwrites the same bytes.
  struct Call {
    std::uint32_t request;
    Bytes record;
  };
  std::vector<Call> calls;
  // While this is empty, every request succeeds with 0 and its record is left unchanged.
  std::function<int(std::uint32_t, std::span<std::uint8_t>)> answer;

  int open() override { return 42; }
  // Checks on every request that the record is as long as the size carried in the request code, so
  // each test covers this without asking for it.
  int ioctl(int fd, std::uint32_t request, std::span<std::uint8_t> record) override {
    EXPECT_EQ(fd, 42);
    EXPECT_EQ(record.size(), wire::recordSize(request));
    calls.push_back({request, Bytes(record.begin(), record.end())});
    return answer ? answer(request, record) : 0;
  }
  int waitDescriptor(int fd) override { return fd; }
  void close(int) override {}
};

class VhciLayer : public ::testing::Test {
 protected:
  // The controller device is shared by the whole process. The one in place before is restored in
  // the destructor, because device_ ends with the fixture and must not stay installed.
  VhciLayer() { previous_ = setControllerDevice(&device_); }
  ~VhciLayer() override { setControllerDevice(previous_); }

  // A fetch-work answer carrying `item`.
  void answerWork(const wire::WorkItem& item) {
    // The item is captured by value, so a test may change or reuse its own copy after this call.
    device_.answer = [item](std::uint32_t request, std::span<std::uint8_t> record) {
      EXPECT_EQ(request, wire::kFetchWork);
      wire::write(item, record);
      return 0;
    };
  }

  // Fails the way a system call does, with -1 and the reason in errno.
  static int failWith(int error) {
    errno = error;
    return -1;
  }

  ScriptedDevice device_;
  ControllerDevice* previous_ = nullptr;
  const int fd_ = 42;
};

TEST_F(VhciLayer, CreateStoresTheRegistrationAnswer) {
  struct Case {
    const char* busId;  // as the kernel writes it, up to 20 bytes
    std::size_t bytes;
    const char* expected;
  };
  // The byte count is given apart from the text because the id need not end in a NUL. The first
  // case copies 18 characters and their NUL, the second fills the field completely, and the third
  // has characters after an inner NUL, which must be cut off.
  const Case cases[] = {
      {"tilousb_vhci_hcd.0", 19, "tilousb_vhci_hcd.0"},
      {"abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"},  // no NUL: all 20 characters
      {"ab\0cd", 5, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    device_.calls.clear();
    device_.answer = [&c](std::uint32_t request, std::span<std::uint8_t> record) {
      EXPECT_EQ(request, wire::kRegister);
      wire::Registration r;
      // Registration uses one record in both directions: the port count is read from it, then the
      // answer is written over the same bytes.
      wire::read(record, r);
      EXPECT_EQ(r.port_count, 15);
      r.dev_id = 9;
      r.busnum = 3;
      r.busnum2 = 4;
      std::memcpy(r.bus_id.data(), c.busId, c.bytes);
      wire::write(r, record);
      return 0;
    };
    int devId = 0, bus = 0, bus2 = 0;
    std::string busId;
    ASSERT_EQ(create(fd_, 15, &devId, &bus, &bus2, &busId), 0);
    EXPECT_EQ(devId, 9);
    EXPECT_EQ(bus, 3);
    EXPECT_EQ(bus2, 4);
    EXPECT_EQ(busId, c.expected);
    ASSERT_EQ(device_.calls.size(), 1u);
    // port_count follows three 4-byte numbers and the 20-byte bus id, so its low byte is at
    // 4+4+4+20 = 32.
    EXPECT_EQ(device_.calls[0].record[32], 15);
  }
  // Outputs left null are not written.
  EXPECT_EQ(create(fd_, 15, nullptr, nullptr, nullptr, nullptr), 0);
  device_.answer = [](std::uint32_t, std::span<std::uint8_t>) { return failWith(ENOMEM); };
  // Clearing errno first makes sure that the value checked below was set by this call and not by
  // an earlier one.
  errno = 0;
  EXPECT_EQ(create(fd_, 15, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST_F(VhciLayer, PortRequestsSendTheirStatusChangeAndFlags) {
  struct Case {
    const char* name;
    std::function<int()> call;
    std::uint16_t status;
    std::uint16_t change;
    std::uint8_t flags;
  };
  // Super speed and full speed send the same status, 0x0001, and differ only in the flags byte, 2
  // against 0. High and low speed are told apart by a status bit, 0x0400 or 0x0200. A failed reset
  // reports two changes at once, 0x0010 | 0x0002 = 0x0012, with an empty status, while a
  // successful one sets the enable bit 0x0002 in the status.
  const Case cases[] = {
      {"connect super", [&] { return port::connect(fd_, 3, port::super_speed); }, 0x0001, 0x0001, 2},
      {"connect high", [&] { return port::connect(fd_, 3, port::high_speed); }, 0x0401, 0x0001, 0},
      {"connect low", [&] { return port::connect(fd_, 3, port::low_speed); }, 0x0201, 0x0001, 0},
      {"connect full", [&] { return port::connect(fd_, 3, port::full_speed); }, 0x0001, 0x0001, 0},
      {"disconnect", [&] { return port::disconnect(fd_, 3); }, 0, 0x0001, 0},
      {"disable", [&] { return port::disable(fd_, 3); }, 0, 0x0002, 0},
      {"resumed", [&] { return port::resumed(fd_, 3); }, 0, 0x0004, 0},
      {"overcurrent on", [&] { return port::set_overcurrent(fd_, 3, true); }, 0x0008, 0x0008, 0},
      {"overcurrent off", [&] { return port::set_overcurrent(fd_, 3, false); }, 0, 0x0008, 0},
      {"reset done", [&] { return port::reset_done(fd_, 3, true); }, 0x0002, 0x0010, 0},
      {"reset failed", [&] { return port::reset_done(fd_, 3, false); }, 0, 0x0012, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_.calls.clear();
    ASSERT_EQ(c.call(), 0);
    ASSERT_EQ(device_.calls.size(), 1u);
    EXPECT_EQ(device_.calls[0].request, wire::kPortState);
    // The 16-bit values go low byte first, so 0x0401 becomes 01 04. The port number and flags
    // follow, then two zero bytes.
    const Bytes expected{static_cast<std::uint8_t>(c.status), static_cast<std::uint8_t>(c.status >> 8),
                         static_cast<std::uint8_t>(c.change), static_cast<std::uint8_t>(c.change >> 8),
                         3, c.flags, 0, 0};
    EXPECT_EQ(device_.calls[0].record, expected);
  }
}

// The port number travels in one byte and counting starts at 1. Values outside 1 to 255 must be
// refused before the device is called; otherwise 256 would be cut to 0.
TEST_F(VhciLayer, PortNumbersOutsideTheRangeFailWithoutIoctl) {
  for (int p : {0, -1, 256}) {
    errno = 0;
    EXPECT_EQ(port::connect(fd_, p, port::high_speed), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(port::reset_done(fd_, p, false), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_TRUE(device_.calls.empty());
  // 255 is the highest port number accepted.
  EXPECT_EQ(port::disconnect(fd_, 255), 0);
  device_.answer = [](std::uint32_t, std::span<std::uint8_t>) { return failWith(ENODEV); };
  EXPECT_EQ(port::resumed(fd_, 1), -1);
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(VhciLayer, PortDiffAndText) {
  using port::stat;
  struct Case {
    stat now, before;
    int bits;
  };
  // Each row gives the new state, the old state and the transitions expected between them. From
  // 0x0103 to 0x0101 the enable bit 0x0002 is lost, which is `disabled`. From 0x0103 to 0 power
  // and enable are both lost, so two bits are set, while the lost connection bit adds none.
  // Resuming is read from the flags and not from the status, and the last row shows that a flag
  // set in both states is no transition.
  const Case cases[] = {
      {{0x0101, 0, 1, 0}, {0x0103, 0, 1, 0}, port::disabled},
      {{0x0107, 0, 1, 0}, {0x0103, 0, 1, 0}, port::suspended},
      {{0x0103, 0, 1, 1}, {0x0103, 0, 1, 0}, port::resuming},
      {{0x0111, 0, 1, 0}, {0x0101, 0, 1, 0}, port::resetting},
      {{0x0100, 0, 1, 0}, {0x0000, 0, 1, 0}, port::powered_on},
      {{0x0000, 0, 1, 0}, {0x0103, 0, 1, 0}, port::powered_off | port::disabled},
      {{0x0103, 0, 1, 1}, {0x0103, 0, 1, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(port::diff(c.now, c.before), c.bits) << port::asString(c.now);
  // 0x0713 is 0x0400 + 0x0200 + 0x0100 + 0x0010 + 0x0002 + 0x0001, which gives the six names,
  // listed from the lowest bit up.
  EXPECT_EQ(port::asString({0x0713, 0x0011, 12, 3}),
            "vhci::port(status[CONNECTION|ENABLE|RESET|POWER|LOW_SPEED|HIGH_SPEED], "
            "change[C_CONNECTION|C_RESET], index 12, flags 0x3)");
  EXPECT_EQ(port::asString({}), "vhci::port(status[], change[], index 0, flags 0x0)");
}

TEST(VhciUrbStatus, NamesAndErrnoForms) {
  struct Row {
    std::int32_t code;
    const char* name;
    int plain, iso;
  };
  // `plain` is the errno for other transfers and for single packets, `iso` the one for an
  // isochronous URB as a whole. They differ in two rows: all_iso_packets_failed gives -71 or -22,
  // and error gives -71 or -18. A code without a name gives -71 in both forms.
  const Row rows[] = {
      {0x00000000, "success", 0, 0},
      {0x10000001, "pending", -115, -115},
      {0x10000002, "short_packet", -121, -121},
      {0x30000001, "canceled", -104, -104},
      {0x30000002, "timedout", -110, -110},
      {0x71000001, "device_disabled", -108, -108},
      {0x71000002, "device_disconnected", -19, -19},
      {0x72000001, "bit_stuff", -71, -71},
      {0x72000002, "crc", -84, -84},
      {0x72000003, "no_response", -62, -62},
      {0x72000004, "babble", -75, -75},
      {0x72100001, "buffer_overrun", -70, -70},
      {0x72100002, "buffer_underrun", -63, -63},
      {0x74000001, "stall", -32, -32},
      {0x78000001, "all_iso_packets_failed", -71, -22},
      {0x7ff00000, "error", -71, -18},
      {0x12345678, nullptr, -71, -71},
  };
  for (const Row& r : rows) {
    const auto s = static_cast<urb::status>(r.code);
    SCOPED_TRACE(r.code);
    if (r.name) {
      EXPECT_STREQ(urb::asString(s), r.name);
    } else {
      EXPECT_EQ(urb::asString(s), nullptr);
    }
    EXPECT_EQ(urb::to_errno(s, false), r.plain);
    EXPECT_EQ(urb::to_errno(s, true), r.iso);
  }
  struct Back {
    int e;
    bool iso;
    urb::status s;
  };
  // The way back is not an exact inverse, since several statuses share one errno: -71 becomes
  // bit_stuff, although error also maps to -71. Both -104 and -2 mean canceled, -22 depends on the
  // isochronous flag, and values with no match, such as -5 or a positive 7, become error.
  const Back back[] = {
      {0, false, urb::success},          {-121, false, urb::short_packet},
      {-115, false, urb::pending},       {-110, false, urb::timedout},
      {-108, false, urb::device_disabled}, {-104, false, urb::canceled},
      {-2, false, urb::canceled},        {-84, false, urb::crc},
      {-75, false, urb::babble},         {-71, false, urb::bit_stuff},
      {-70, false, urb::buffer_overrun}, {-63, false, urb::buffer_underrun},
      {-62, false, urb::no_response},    {-32, false, urb::stall},
      {-22, true, urb::all_iso_packets_failed}, {-22, false, urb::error},
      {-19, false, urb::device_disconnected},   {-5, false, urb::error},
      {7, true, urb::error},
  };
  for (const Back& b : back) EXPECT_EQ(urb::from_errno(b.e, b.iso), b.s) << b.e;
  EXPECT_STREQ(urb::asString(urb::isoc), "isoc");
  EXPECT_STREQ(urb::asString(urb::bulk), "bulk");
}

TEST(VhciUrb, FreshRecordDirectionAndDataFetchRule) {
  const urb::type fresh;
  EXPECT_EQ(fresh.status, urb::pending);
  EXPECT_EQ(fresh.devadr, 255);
  EXPECT_EQ(fresh.transfer, urb::ctrl);

  struct Case {
    const char* name;
    urb::xfer transfer;
    std::uint8_t epadr, bRequestType;
    std::uint16_t wLength;
    std::size_t bytes, packets;
    bool in, read;
  };
  // A control transfer without a data stage counts as OUT even when its endpoint and request type
  // carry the IN bit 0x80. Data has to be fetched for OUT transfers that have bytes. Isochronous
  // IN is fetched too, although its buffer holds nothing to send, because the offset and length of
  // each packet come with that request.
  const Case cases[] = {
      {"control OUT with data", urb::ctrl, 0x00, 0x21, 8, 8, 0, false, true},
      {"control IN", urb::ctrl, 0x80, 0x80, 18, 18, 0, true, false},
      {"control 0x80 without data is OUT", urb::ctrl, 0x80, 0x80, 0, 0, 0, false, false},
      {"bulk IN", urb::bulk, 0x81, 0, 0, 512, 0, true, false},
      {"bulk OUT", urb::bulk, 0x02, 0, 0, 512, 0, false, true},
      {"bulk OUT empty", urb::bulk, 0x02, 0, 0, 0, 0, false, false},
      {"isochronous IN", urb::isoc, 0x83, 0, 0, 3072, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    urb::type u;
    u.buffer = tilo::alloc_buffer_data();
    u.iso_packets = tilo::alloc_buffer_data();
    u.transfer = c.transfer;
    u.epadr = c.epadr;
    u.bRequestType = c.bRequestType;
    u.wLength = c.wLength;
    u.buffer.resize(c.bytes);
    u.iso_packets.resize(c.packets * urb::kIsoPacketSize);
    EXPECT_EQ(urb::dir_in(u), c.in);
    EXPECT_EQ(urb::should_read(u), c.read);
  }
}

TEST(VhciUrb, TextForm) {
  urb::type u;
  u.handle = 0xffff888012340140ull;
  u.buffer = tilo::alloc_buffer_data();
  u.buffer.resize(18);
  u.busnum = 3;
  u.devadr = 5;
  u.epadr = 0x80;
  u.bRequestType = 0x80;
  u.bRequest = 6;
  u.wValue = 0x0100;
  u.wLength = 18;
  // The status appears by name, and the setup packet is included because this is a control URB.
  EXPECT_EQ(urb::asString(u),
            "vhci::urb(handle 0xffff888012340140, buffer[18], iso_packets[0], error_count 0, "
            "pending, interval 0, [ ], busnum 0x3, devadr 0x5, epadr 0x80, ctrl, "
            "setup{bRequestType 0x80, bRequest 0x6, wValue 0x100, wIndex 0x0, wLength 18})");
  // As a bulk URB the same record loses its setup part. The flags 0x0041 split into 0x0001 and
  // 0x0040, printed by name, and a status without a name is printed as a number.
  u.transfer = urb::bulk;
  u.flags = 0x0041;
  u.status = static_cast<urb::status>(0x1234);
  EXPECT_EQ(urb::asString(u),
            "vhci::urb(handle 0xffff888012340140, buffer[18], iso_packets[0], error_count 0, "
            "0x1234, interval 0, [ SHORT_NOT_OK ZERO_PACKET ], busnum 0x3, devadr 0x5, "
            "epadr 0x80, bulk)");
}

TEST_F(VhciLayer, ReadsPortCancelAndUrbItems) {
  wire::WorkItem item;
  item.kind = wire::kWorkPort;
  item.port = {0x0113, 0x0010, 4, 1};
  answerWork(item);
  event::type ev;
  ASSERT_EQ(event::read(fd_, ev, 50), 0);
  EXPECT_EQ(ev.what, event::kPortStatus);
  EXPECT_EQ(ev.port, (port::stat{0x0113, 0x0010, 4, 1}));
  // The time-out travels in the request.
  wire::WorkItem asked;
  // The logged record is the request as sent, before the script replaced it with the work item.
  wire::read(device_.calls.back().record, asked);
  EXPECT_EQ(asked.timeout, 50);

  item = {};
  item.kind = wire::kWorkCancel;
  item.handle = 0x123456789abcull;
  answerWork(item);
  ASSERT_EQ(event::read(fd_, ev, 0), 0);
  EXPECT_EQ(ev.what, event::kCancel);
  EXPECT_EQ(ev.handle, 0x123456789abcull);

  struct Case {
    const char* name;
    wire::UrbDescription d;
    std::uint16_t flags;
    std::int32_t interval;
    std::size_t packets;
    std::uint16_t wValue;
  };
  // The flags that survive depend on the transfer type. Bulk reduces 0x0043 to 0x0041, and the
  // other types end with 0. The interval is kept for interrupt and isochronous URBs but cleared
  // for bulk, where 9 becomes 0. Only isochronous URBs get packet entries.
  const Case cases[] = {
      {"bulk keeps two flags", {0, 0, 0, 0, 0, 512, 9, 0, 0x0043, 3, 5, 0x81, 3}, 0x0041, 0, 0, 0},
      {"interrupt keeps interval, no flags", {0, 0, 0, 0, 0, 8, 10, 0, 0x0043, 3, 5, 0x81, 1}, 0, 10, 0, 0},
      {"isochronous sizes packets", {0, 0, 0, 0, 0, 3072, 1, 3, 0x0002, 4, 7, 0x82, 0}, 0, 1, 3, 0},
      {"control keeps setup", {0x80, 6, 0x0100, 0, 18, 18, 0, 0, 0x41, 3, 0, 0x80, 2}, 0, 0, 0, 0x0100},
      {"bulk OUT", {0, 0, 0, 0, 0, 4096, 0, 0, 0, 3, 5, 0x02, 3}, 0, 0, 0, 0},
      {"control OUT", {0x40, 1, 7, 0, 64, 64, 0, 0, 0, 3, 5, 0x00, 2}, 0, 0, 0, 7},
      {"isochronous OUT", {0, 0, 0, 0, 0, 3072, 1, 3, 0x0002, 4, 7, 0x02, 0}, 0, 1, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Storage that held someone's bytes, for the URB to take from the cache.
      const auto n = static_cast<std::size_t>(c.d.buffer_length);
      // The buffer is released at the end of this block, before event::read asks for storage of
      // its own, so that its 0xAA bytes could turn up there.
      tilo::buffer dirty = tilo::alloc_buffer_data(n);
      dirty.assign(std::string(n, '\xAA').data(), n);
    }
    item = {};
    item.kind = wire::kWorkUrb;
    item.handle = 0xffff888000000040ull;
    item.urb = c.d;
    answerWork(item);
    ASSERT_EQ(event::read(fd_, ev, 0), 0);
    EXPECT_EQ(ev.what, event::kUrb);
    EXPECT_EQ(ev.urb.handle, item.handle);
    EXPECT_EQ(ev.urb.transfer, c.d.type);
    EXPECT_EQ(ev.urb.flags, c.flags);
    EXPECT_EQ(ev.urb.interval, c.interval);
    EXPECT_EQ(ev.urb.buffer.size(), static_cast<std::size_t>(c.d.buffer_length));
    EXPECT_EQ(urb::iso_packet_count(ev.urb), c.packets);
    EXPECT_EQ(ev.urb.wValue, c.wValue);
    EXPECT_EQ(ev.urb.busnum, c.d.busnum);
    EXPECT_EQ(ev.urb.devadr, c.d.devadr);
    EXPECT_EQ(ev.urb.epadr, c.d.epadr);
    EXPECT_EQ(ev.urb.status, urb::pending);
    const auto bytes = ev.urb.buffer.bytes();
    if (c.d.type == urb::isoc) {
      // Packets without a reply go back as they are: no bytes of earlier transfers.
      EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size()));
    } else if (urb::dir_in(ev.urb)) {
      // An IN buffer is sized for the reply before any data arrives, so unfilled bytes have to be
      // dropped before the URB goes back.
      urb::drop_unfilled_data(ev.urb);
      EXPECT_TRUE(ev.urb.buffer.empty()) << "given back without a reply, it carries nothing";
    } else {
      EXPECT_GE(ev.urb.buffer.headroom(), urb::kOutDataHeadroom)
          << "the packet is written in front of the fetched data";
    }
  }
}

TEST_F(VhciLayer, RefusesMalformedItemsAndPassesKernelErrors) {
  event::type ev;
  wire::WorkItem item;
  // Work kinds run from 0 to 2, so 3 is the first unknown one. The transfer type 4 below is
  // likewise one past the last known value, 3.
  item.kind = 3;
  answerWork(item);
  errno = 0;
  EXPECT_EQ(event::read(fd_, ev, 0), -1);
  EXPECT_EQ(errno, EBADMSG);

  item.kind = wire::kWorkUrb;
  item.handle = 77;
  item.urb.type = 4;
  answerWork(item);
  errno = 0;
  EXPECT_EQ(event::read(fd_, ev, 0), -1);
  EXPECT_EQ(errno, EBADMSG);

  // Lengths beyond the ceilings: refused, the handle kept for a give-back.
  for (auto [length, packets] : {std::pair{urb::kMaxBufferLength + 1, 0},
                                 std::pair{1024, urb::kMaxPackets + 1}}) {
    item.urb.type = urb::isoc;
    item.urb.buffer_length = length;
    item.urb.packet_count = packets;
    answerWork(item);
    errno = 0;
    EXPECT_EQ(event::read(fd_, ev, 0), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_EQ(ev.urb.handle, 77u);
    EXPECT_TRUE(ev.urb.buffer.empty());
  }

  // A time-out and an interrupted wait keep their own errno, so a polling caller can tell them
  // from a malformed item.
  for (int e : {ETIMEDOUT, EINTR}) {
    device_.answer = [e](std::uint32_t, std::span<std::uint8_t>) { return failWith(e); };
    errno = 0;
    EXPECT_EQ(event::read(fd_, ev, 50), -1);
    EXPECT_EQ(errno, e);
  }
}

// Builds a URB as if it had been read from the device, with the status still pending. `packets`
// counts entries, so the byte size is that count times kIsoPacketSize.
urb::type makeUrb(urb::xfer transfer, std::uint8_t epadr, std::size_t bytes, std::size_t packets) {
  urb::type u;
  u.handle = 0xffff888000000080ull;
  u.buffer = tilo::alloc_buffer_data();
  u.iso_packets = tilo::alloc_buffer_data();
  u.transfer = transfer;
  u.epadr = epadr;
  u.buffer.resize(bytes);
  u.iso_packets.resize(packets * urb::kIsoPacketSize);
  return u;
}

// Records store addresses as 64-bit numbers, so the pointer is widened to compare equal in either
// width.
std::uint64_t addressOf(const tilo::buffer& b) { return reinterpret_cast<std::uintptr_t>(b.data()); }

TEST_F(VhciLayer, GiveBackPassesTheBufferOnlyForIn) {
  urb::type in = makeUrb(urb::bulk, 0x81, 64, 0);
  in.status = urb::success;
  ASSERT_EQ(urb::giveback(fd_, in), 0);
  ASSERT_EQ(device_.calls.back().request, wire::giveBackCode(wire::kNativeWidth));
  wire::GiveBack g;
  ASSERT_TRUE(wire::read(device_.calls.back().record, wire::kNativeWidth, g));
  EXPECT_EQ(g.handle, in.handle);
  EXPECT_EQ(g.buffer, addressOf(in.buffer));
  EXPECT_EQ(g.buffer_actual, 64);
  EXPECT_EQ(g.status, 0);
  EXPECT_EQ(g.packet_count, 0);

  urb::type out = makeUrb(urb::bulk, 0x02, 64, 0);
  out.status = urb::stall;
  ASSERT_EQ(urb::giveback(fd_, out), 0);
  ASSERT_TRUE(wire::read(device_.calls.back().record, wire::kNativeWidth, g));
  // An OUT URB has no data to hand back, so its address is 0, but the number of bytes transferred
  // is still reported.
  EXPECT_EQ(g.buffer, 0u);
  EXPECT_EQ(g.buffer_actual, 64);
  EXPECT_EQ(g.status, -32);
}

TEST_F(VhciLayer, IsochronousFetchAndGiveBack) {
  urb::type u = makeUrb(urb::isoc, 0x83, 300, 3);
  // The script acts as the kernel would: it checks the addresses in the record and writes through
  // them into the buffers of `u`.
  device_.answer = [&](std::uint32_t request, std::span<std::uint8_t> record) {
    EXPECT_EQ(request, wire::fetchDataCode(wire::kNativeWidth));
    wire::DataRequest d;
    EXPECT_TRUE(wire::read(record, wire::kNativeWidth, d));
    EXPECT_EQ(d.handle, u.handle);
    EXPECT_EQ(d.buffer, addressOf(u.buffer));
    EXPECT_EQ(d.buffer_length, 300);
    EXPECT_EQ(d.packet_count, 3);
    // Each entry takes 8 bytes, an offset and a length. The loop describes packets at 0, 100 and
    // 200, each 100 bytes long, which exactly fill the 300-byte buffer.
    auto* entries = reinterpret_cast<std::uint8_t*>(d.iso_packets);
    for (std::uint32_t i = 0; i < 3; ++i)
      wire::write(wire::IsoRequestEntry{i * 100, 100},
                  std::span<std::uint8_t, wire::kIsoEntrySize>(entries + i * 8, 8));
    return 0;
  };
  ASSERT_EQ(urb::read(fd_, u), 0);
  // A fetched packet starts with no bytes transferred and a pending status.
  EXPECT_EQ(urb::get_iso_packet(u, 2), (urb::iso_packet{200, 100, 0, urb::pending}));

  urb::set_iso_packet(u, 0, {0, 100, 100, urb::success});
  // 40 of 100 bytes arrived, so the result entry below must carry the actual length, 40, and not
  // the requested one.
  urb::set_iso_packet(u, 1, {100, 100, 40, urb::short_packet});
  urb::set_iso_packet(u, 2, {200, 100, 0, urb::all_iso_packets_failed});
  u.status = urb::all_iso_packets_failed;
  u.error_count = 1;
  std::vector<wire::IsoResultEntry> seen;
  device_.answer = [&](std::uint32_t, std::span<std::uint8_t> record) {
    wire::GiveBack g;
    EXPECT_TRUE(wire::read(record, wire::kNativeWidth, g));
    EXPECT_EQ(g.status, -22);  // the isochronous form of the URB status
    EXPECT_EQ(g.packet_count, 3);
    EXPECT_EQ(g.error_count, 1);
    const auto* entries = reinterpret_cast<const std::uint8_t*>(g.iso_packets);
    for (int i = 0; i < 3; ++i)
      seen.push_back(wire::readIsoResult(std::span<const std::uint8_t, 8>(entries + i * 8, 8)));
    return 0;
  };
  ASSERT_EQ(urb::giveback(fd_, u), 0);
  // Packet statuses always take the non-isochronous form.
  const std::vector<wire::IsoResultEntry> expected{{100, 0}, {40, -121}, {0, -71}};
  EXPECT_EQ(seen, expected);
}

TEST_F(VhciLayer, FetchDataRefusesPacketsOutsideTheBuffer) {
  urb::type u = makeUrb(urb::isoc, 0x03, 100, 1);
  device_.answer = [](std::uint32_t, std::span<std::uint8_t> record) {
    wire::DataRequest d;
    wire::read(record, wire::kNativeWidth, d);
    // Offset 60 plus length 41 ends at 101, one byte past the 100-byte buffer, so the fetch must
    // fail even though the request itself succeeded.
    wire::write(wire::IsoRequestEntry{60, 41},
                std::span<std::uint8_t, 8>(reinterpret_cast<std::uint8_t*>(d.iso_packets), 8));
    return 0;
  };
  errno = 0;
  EXPECT_EQ(urb::read(fd_, u), -1);
  EXPECT_EQ(errno, EBADMSG);
}

TEST_F(VhciLayer, CancelledUrbCountsAsGivenBack) {
  urb::type u = makeUrb(urb::bulk, 0x81, 8, 0);
  // ECANCELED means that the URB was cancelled in the meantime. For a give-back nothing is left to
  // do, so it returns 0 but leaves errno set for a caller that wants to know. A fetch fails
  // instead, since it has no data to deliver.
  device_.answer = [](std::uint32_t, std::span<std::uint8_t>) { return failWith(ECANCELED); };
  errno = 0;
  EXPECT_EQ(urb::giveback(fd_, u), 0);
  EXPECT_EQ(errno, ECANCELED);
  errno = 0;
  EXPECT_EQ(urb::read(fd_, u), -1);
  EXPECT_EQ(errno, ECANCELED);
  // Any other error, here EINVAL, makes the give-back fail, so the exception is limited to
  // cancellation.
  device_.answer = [](std::uint32_t, std::span<std::uint8_t>) { return failWith(EINVAL); };
  EXPECT_EQ(urb::giveback(fd_, u), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
