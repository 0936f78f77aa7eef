// The engine end to end: kernel URBs of the stand-in controller reach the
// simulated device through the attaching side, the loopback link and the
// sharing side, and come back.
#include "testing/engine_rig/engine_rig.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <tuple>

#include "tests/support/transport_pairs.h"
#include "usb/engine/client/client.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/wunp.h"

namespace tilo::testing {
namespace {

using corvane::testing::UrbRequest;
using corvane::testing::UrbResult;
using corvane::testing::usb::kVendorEcho;
using corvane::testing::usb::kVendorNeverComplete;
using namespace std::chrono_literals;

// Upper bound for each blocking wait here, not a delay: a wait ends as soon as its result arrives,
// so a passing run rarely comes near it.
constexpr auto kWait = 10s;

// Byte i is i * 13 + seed modulo 256, so the data repeats every 256 bytes and seeds that are equal
// modulo 256 give the same data. Seed 70000 is 112 modulo 256, so that pattern starts 112, 125,
// 138.
std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return v;
}

// Builds a request on endpoint 0. The second argument of rig.urb is the transfer type: 2 is
// control here, while the tests below use 3 for bulk, 1 for interrupt and 0 for isochronous.
// `length` is not compared with the size of `out`, so an OUT caller has to pass a matching pair.
UrbRequest control(EngineRig& rig, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                   std::uint16_t index, std::uint16_t length, std::vector<std::uint8_t> out = {}) {
  UrbRequest r = rig.urb(0, 2);
  r.bmRequestType = type;
  r.bRequest = request;
  r.wValue = value;
  r.wIndex = index;
  r.wLength = length;
  // Bit 7 of bmRequestType is the direction. 0x80 and 0xC0 are IN and reserve room for the answer,
  // and any `out` passed is ignored; 0x40 and 0x01 are OUT and carry the data.
  if (type & 0x80) {
    r.in_length = length;
  } else {
    r.out = std::move(out);
  }
  return r;
}

// Turns a missing result into -ETIMEDOUT, so that asserting status 0 also proves the optional is
// filled. Tests rely on that before they dereference the result.
int statusOf(const std::optional<UrbResult>& r) { return r ? r->status : -ETIMEDOUT; }

// The loopback link and the device layer's transports over a socket pair and
// TLS; tests that read the loopback link's wire log use the loopback alone.
constexpr RigLinkMode kLinks[] = {RigLinkMode::kLoopback, RigLinkMode::kSocketPair,
                                  RigLinkMode::kTls};
// A rig on that link; TLS with node identities, as node links have it.
EngineRig::Options rigOptions(RigLinkMode link) {
  EngineRig::Options options;
  options.link = link;
  if (link == RigLinkMode::kTls) {
    // The order matters: the attaching side's context comes first, both in the pair returned and
    // in options.tls.
    const auto [attaching, sharing] = corvane::testing::NodeTlsContexts();
    options.tls = {attaching, sharing};
  }
  return options;
}

const char* linkName(RigLinkMode mode) {
  return mode == RigLinkMode::kTls ? "tls" : mode == RigLinkMode::kSocketPair ? "socketpair"
                                                                              : "loopback";
}

// Waits (bounded) until the simulated kernel holds `count` URBs.
bool waitDeviceUrbs(EngineRig& rig, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Returns once at least `count` URBs are held, so a caller that means an exact number has to
  // start from a known one. The count is read before the clock, so a condition that already holds
  // succeeds without a look at the deadline.
  while (rig.kernel().pendingUrbs() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(EngineRigTest, DevicesAppearWithTheirSpeed) {
  struct Case {
    int deviceSpeed;
    int speed;
    int bus;
  };
  for (const RigLinkMode link : kLinks) {
    // The controller puts high and full speed devices on bus 3 and SuperSpeed ones on bus 4. Each
    // case gets a rig of its own, since the speed is an option fixed at construction.
    for (const Case c : {Case{USB_SPEED_HIGH, USB_SPEED_HIGH, 3},
                         Case{USB_SPEED_SUPER, USB_SPEED_SUPER, 4},
                         Case{USB_SPEED_FULL, USB_SPEED_FULL, 3}}) {
      SCOPED_TRACE(linkName(link));
      EngineRig::Options options = rigOptions(link);
      options.device.speed = c.deviceSpeed;
      EngineRig rig(options);
      std::string why;
      ASSERT_TRUE(rig.start(&why)) << why;
      EXPECT_EQ(rig.speed(), c.speed);
      EXPECT_EQ(rig.controller().bus(EngineRig::kPort), c.bus);
      EXPECT_TRUE(rig.controller().violations().empty())
          << ::testing::PrintToString(rig.controller().violations());
    }
  }
}

// The parameter is a link and a compression. SetUp builds and starts a new rig for each test
// instance, so no device state passes from one test to the next.
class EngineRigTransfers : public ::testing::TestWithParam<std::tuple<RigLinkMode, ECompr>> {
 protected:
  void SetUp() override {
    EngineRig::Options options = rigOptions(std::get<0>(GetParam()));
    options.compression = std::get<1>(GetParam());
    rig_ = std::make_unique<EngineRig>(options);
    std::string why;
    ASSERT_TRUE(rig_->start(&why)) << why;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp failed fatally, hence the check. Asking for
    // violations here covers each test of the fixture without a line in its body.
    if (rig_) {
      EXPECT_TRUE(rig_->controller().violations().empty())
          << ::testing::PrintToString(rig_->controller().violations());
    }
  }
  UrbResult run(const UrbRequest& r) {
    const auto result = rig_->run(r, kWait);
    // GoogleTest's fatal assertions need a function returning void, so a timeout is recorded as a
    // non-fatal failure and the caller goes on with an empty result instead of dereferencing
    // nothing.
    EXPECT_TRUE(result.has_value());
    return result.value_or(UrbResult{});
  }

  std::unique_ptr<EngineRig> rig_;
};

TEST_P(EngineRigTransfers, ControlTransfersCarryTheDevicesBytes) {
  EngineRig& rig = *rig_;
  for (const std::uint16_t n : {std::uint16_t{1}, std::uint16_t{40}, std::uint16_t{4000}}) {
    // The length is also the seed, so the three messages start with 1, 40 and 160, and an answer
    // left over from an earlier round would not match.
    const auto message = pattern(n, n);
    EXPECT_EQ(run(control(rig, 0x40, kVendorEcho, 0, 0, n, message)).status, 0);
    const UrbResult r = run(control(rig, 0xC0, kVendorEcho, 0, 0, n));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.in, message) << n;
  }
  // The descriptor type goes in the high byte of wValue and the index, here 0, in the low one. A
  // device descriptor is 18 bytes long, with the vendor id little-endian at bytes 8 and 9.
  const UrbResult device = run(control(rig, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18));
  ASSERT_EQ(device.in.size(), 18u);
  EXPECT_EQ(device.in[8] | (device.in[9] << 8), corvane::testing::usb::kSimVendor);
}

TEST_P(EngineRigTransfers, DataTransfersCarryTheDevicesBytes) {
  EngineRig& rig = *rig_;
  // Bulk both ways through the device's loopback.
  for (const std::size_t n : {std::size_t{1}, std::size_t{512}, std::size_t{70000}}) {
    UrbRequest out = rig.urb(0x01, 3);
    out.out = pattern(n, static_cast<unsigned>(n));
    // The OUT has to complete before the IN is submitted, because the IN reads back what the OUT
    // left in the device's loopback.
    UrbResult r = run(out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, static_cast<std::int32_t>(n));
    UrbRequest in = rig.urb(0x81, 3);
    in.in_length = static_cast<std::int32_t>(n);
    r = run(in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.in, out.out) << n;
  }

  // Interrupt reports count up.
  UrbRequest report = rig.urb(0x83, 1);
  report.in_length = 8;
  const UrbResult first = run(report);
  const UrbResult second = run(report);
  ASSERT_EQ(first.in.size(), 8u);
  ASSERT_EQ(second.in.size(), 8u);
  // The cast keeps the comparison right when the counter wraps: after 255 the sum is 256 as an
  // int, but the report holds 0.
  EXPECT_EQ(second.in[0], static_cast<std::uint8_t>(first.in[0] + 1));
  EXPECT_EQ(first.in[4], 0xa5);

  // Isochronous after SET_INTERFACE(1, 1).
  EXPECT_EQ(run(control(rig, 0x01, USB_REQ_SET_INTERFACE, 1, 1, 0)).status, 0);
  UrbRequest isoOut = rig.urb(0x02, 0);
  // One entry per isochronous packet. The entries add up to the 300 bytes of data, and the same
  // holds for the two IN packets of 64 and in_length 128.
  isoOut.iso_lengths = {100, 100, 100};
  isoOut.out = pattern(300, 9);
  UrbResult r = run(isoOut);
  EXPECT_EQ(r.status, 0);
  // Isochronous OUT data is checked where the simulated kernel received it, not read back through
  // an IN transfer.
  EXPECT_EQ(rig.kernel().isoReceived(EngineRig::kNode), isoOut.out);
  UrbRequest isoIn = rig.urb(0x82, 0);
  isoIn.iso_lengths = {64, 64};
  isoIn.in_length = 128;
  r = run(isoIn);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.iso.size(), 2u);
  ASSERT_GE(r.in.size(), 128u);
  // The device's bytes count on across the packet border, so the second packet has to start with
  // 64. A gap or a shift between the packets would show here.
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(r.in[i], static_cast<std::uint8_t>(i)) << i;
}

TEST_P(EngineRigTransfers, InTransfersEndWhereTheDeviceStopped) {
  EngineRig& rig = *rig_;
  for (const std::size_t n : {std::size_t{5}, std::size_t{3000}}) {
    UrbRequest out = rig.urb(0x01, 3);
    out.out = pattern(n, static_cast<unsigned>(n) + 3);
    ASSERT_EQ(run(out).status, 0);
    // Room for more than the device has: the kernel gets what it sent, no
    // byte of the rest of the buffer.
    UrbRequest in = rig.urb(0x81, 3);
    // With n = 5 the request has room for 4101 bytes and must come back with status 0, actual 5
    // and 5 bytes: a short read is a success, not an error.
    in.in_length = static_cast<std::int32_t>(n + 4096);
    const UrbResult r = run(in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.actual, static_cast<std::int32_t>(n));
    EXPECT_EQ(r.in, out.out) << n;
  }
}

std::string transfersName(const ::testing::TestParamInfo<std::tuple<RigLinkMode, ECompr>>& info) {
  // Indexed by the numeric value of ECompr, so the order has to follow that enum, and a new value
  // needs an entry here. GoogleTest accepts only letters, digits and underscores in these names,
  // and they must be unique.
  static const char* const kNames[] = {"none", "zlib", "lz4"};
  return std::string(linkName(std::get<0>(info.param))) + "_" + kNames[std::get<1>(info.param)];
}

// Three links times three compressions run each test of the fixture nine times.
INSTANTIATE_TEST_SUITE_P(Compression, EngineRigTransfers,
                         ::testing::Combine(::testing::ValuesIn(kLinks),
                                            ::testing::Values(kComprNone, kComprZlib, kComprLz4)),
                         transfersName);

TEST(EngineRigTest, CancelAndShutdownGiveTheKernelItsUrbsBack) {
  EngineRig rig;
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  const auto stuck = control(rig, 0xC0, kVendorNeverComplete, 0, 0, 8);
  const std::uint64_t first = rig.controller().submit(stuck);
  // Cancelling only after the device holds the URB makes the cancel travel the whole way, rather
  // than catch the request before it was sent.
  ASSERT_TRUE(waitDeviceUrbs(rig, 1));
  rig.controller().cancel(first);
  auto result = rig.controller().await(first, kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, vhci::urb::to_errno(vhci::urb::canceled, false));
  EXPECT_EQ(result->actual, 0) << "no bytes came, none go back";
  // The sharing side took the device's URB back as well.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // The kernel may get its result before the sharing side has taken the device's URB back, so the
  // count is polled. The loop ends silently at the deadline, and the check after it reports the
  // failure.
  while (rig.kernel().pendingUrbs() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(rig.kernel().pendingUrbs(), 0u);

  // The device still works.
  EXPECT_EQ(statusOf(rig.run(control(rig, 0x40, kVendorEcho, 0, 0, 4, {1, 2, 3, 4}), kWait)), 0);

  const std::uint64_t a = rig.controller().submit(stuck);
  const std::uint64_t b = rig.controller().submit(stuck);
  // Counting to two works because the cancelled URB has left the simulated kernel by now.
  ASSERT_TRUE(waitDeviceUrbs(rig, 2));
  rig.clientEnd().terminate();  // the link ends with both pending
  // Both handles must be answered though no reply can arrive any more: losing the link completes
  // pending URBs as cancelled, with no bytes.
  for (const std::uint64_t h : {a, b}) {
    result = rig.controller().await(h, kWait);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, vhci::urb::to_errno(vhci::urb::canceled, false));
    EXPECT_EQ(result->actual, 0);
  }
  EXPECT_TRUE(rig.controller().violations().empty())
      << ::testing::PrintToString(rig.controller().violations());
}

// The records an end put on the link (uncompressed links only).
std::vector<std::shared_ptr<WUNP_in>> records(const LoopbackNet& end) {
  std::vector<std::shared_ptr<WUNP_in>> out;
  for (const auto& packet : end.wire()) {
    // Packets that do not parse as a record are skipped, so the result can be shorter than the
    // log.
    if (auto r = read_network_record(packet.payload.data(), packet.payload.size())) out.push_back(r);
  }
  return out;
}

// The data starts with a 16-bit length, followed by the 16-bit function. Data too short for both
// gives 0xFFFF, which matches none of the functions looked for below.
std::uint16_t function(const WUNP_in& r) {
  return r.Data.size() >= 4 ? le::get16(r.Data.data(), 2) : 0xFFFF;
}

TEST(EngineRigTest, PipeHandlesFromTheSelectionFlowIntoTransfers) {
  EngineRig::Options options;
  // Turns on the log that records() reads. It is set before the rig is built, so that the
  // configuration's selection, which precedes the transfer, is in it.
  options.wireLog = 1000;
  EngineRig rig(options);
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  UrbRequest out = rig.urb(0x01, 3);
  out.out = pattern(16, 3);
  ASSERT_EQ(statusOf(rig.run(out, kWait)), 0);

  // The handle the sharing side gave 0x01 in its select-configuration answer.
  std::uint64_t handle = 0;
  for (const auto& r : records(rig.serverEnd())) {
    if (r->MajorFunction != 15 || function(*r) != 0) continue;
    // The smaller of the length the record states and the bytes it really has bounds the walk, so
    // no read passes the end of the data.
    const std::size_t length = std::min<std::size_t>(le::get16(r->Data.data(), 0), r->Data.size());
    // Interface entries start at byte 40. Each has a 24-byte head, beginning with its own length,
    // and then 24 bytes per pipe. With two pipes the length is 72: the pipes are at 64 and 88, and
    // the next interface is at 112.
    for (std::size_t at = 40; at + 24 <= length;) {
      const std::size_t l = le::get16(r->Data.data(), at);
      // A length below 24 cannot cover the head, and a length of 0 would keep the loop on the same
      // entry for ever.
      if (l < 24 || at + l > length) break;
      for (std::size_t p = at + 24; p + 24 <= at + l; p += 24)
        if (r->Data.bytes()[p + 2] == 0x01) handle = le::get64(r->Data.data(), p + 8);
      at += l;
    }
  }
  // Both handles start as 0, so without this check the final comparison would pass when neither
  // was found.
  ASSERT_NE(handle, 0u);
  std::uint64_t sent = 0;
  for (const auto& r : records(rig.clientEnd()))
    if (r->MajorFunction == 15 && function(*r) == 9) sent = le::get64(r->Data.data(), 24);
  EXPECT_EQ(sent, handle);
}

TEST(EngineRigTest, AConfigurationReadLeavesARunningStreamItsPipes) {
  EngineRig rig;
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  // An IN transfer waits on the device's loopback while another program
  // reads the configuration through the device, head first as programs do.
  UrbRequest waiting = rig.urb(0x81, 3);
  waiting.in_length = 64;
  const std::uint64_t in = rig.controller().submit(waiting);
  ASSERT_TRUE(waitDeviceUrbs(rig, 1)) << "the IN transfer did not reach the device";
  const auto head = rig.run(control(rig, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 9), kWait);
  ASSERT_EQ(statusOf(head), 0);
  ASSERT_EQ(head->in.size(), 9u);
  // wTotalLength, little-endian at bytes 2 and 3 of the head, covers the configuration with its
  // interfaces and endpoints, and sizes the second read.
  const std::uint16_t total = static_cast<std::uint16_t>(head->in[2] | (head->in[3] << 8));
  const auto whole =
      rig.run(control(rig, 0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, total), kWait);
  ASSERT_EQ(statusOf(whole), 0);
  EXPECT_EQ(whole->in.size(), total);

  // The stream goes on: the OUT transfer feeds the waiting IN, and more follow.
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    UrbRequest out = rig.urb(0x01, 3);
    // The round is the seed, so data delivered to the wrong round's IN would not match.
    out.out = pattern(64, round);
    ASSERT_EQ(statusOf(rig.run(out, kWait)), 0);
    std::optional<UrbResult> got;
    if (round == 0) {
      // Round 0 collects the IN submitted before the configuration was read, which shows that its
      // pipe survived. Later rounds submit a new IN.
      got = rig.controller().await(in, kWait);
    } else {
      UrbRequest next = rig.urb(0x81, 3);
      next.in_length = 64;
      got = rig.run(next, kWait);
    }
    ASSERT_EQ(statusOf(got), 0);
    EXPECT_EQ(got->in, out.out);
  }
  EXPECT_TRUE(rig.controller().violations().empty())
      << ::testing::PrintToString(rig.controller().violations());
}

TEST(EngineRigTest, IrpNumbersWrapWithoutLosingATransfer) {
  for (const RigLinkMode link : kLinks) {
    SCOPED_TRACE(linkName(link));
    EngineRig::Options options = rigOptions(link);
    EngineRig rig(options);
    std::string why;
    ASSERT_TRUE(rig.start(&why)) << why;
    // The number given counts as the last one used, so the next URB gets 0xFFFFFFFE and the eight
    // transfers below run past the end of the 32-bit range. It is set after start, so numbers used
    // while starting do not shift that point. The cast throws if the rig's client is of another
    // type.
    dynamic_cast<Client&>(rig.client()).setLastIrp(0xFFFFFFFDu);
    for (int i = 0; i < 4; ++i) {
      // Each round has its own data, so an answer matched to the wrong request after the wrap
      // shows up as different bytes.
      const auto message = pattern(32, static_cast<unsigned>(i));
      ASSERT_EQ(statusOf(rig.run(control(rig, 0x40, kVendorEcho, 0, 0, 32, message), kWait)), 0) << i;
      const auto r = rig.run(control(rig, 0xC0, kVendorEcho, 0, 0, 32), kWait);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->in, message) << i;
    }
  }
}

}  // namespace
}  // namespace tilo::testing
