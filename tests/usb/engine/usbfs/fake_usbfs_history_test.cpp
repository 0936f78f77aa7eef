// What the simulated kernel and device keep of what they were sent: a window
// of fixed size and the counts of everything, so a simulated node streaming
// for hours stays the size it was.
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "testing/support/bounded_history.h"
#include "testing/usb/fake_usbfs.h"
#include "testing/usb/request_log.h"
#include "testing/usb/sim_device.h"

namespace corvane::testing::usb {
namespace {

constexpr const char* kNode = "/dev/bus/usb/001/004";

TEST(BoundedHistory, KeepsTheLatestInOrderAndCountsAll) {
  const struct {
    int pushed;
    std::uint64_t since;
    std::vector<int> latest, after;
  } cases[] = {
      {3, 1, {0, 1, 2}, {1, 2}},
      {4, 0, {0, 1, 2, 3}, {0, 1, 2, 3}},
      {10, 0, {6, 7, 8, 9}, {6, 7, 8, 9}},
      {10, 7, {6, 7, 8, 9}, {7, 8, 9}},
      {10, 9, {6, 7, 8, 9}, {9}},
      {10, 10, {6, 7, 8, 9}, {}},
      {11, 12, {7, 8, 9, 10}, {}},
  };
  for (const auto& c : cases) {
    BoundedHistory<int> history(4);
    for (int i = 0; i < c.pushed; ++i) history.push(i);
    EXPECT_EQ(history.total(), static_cast<std::uint64_t>(c.pushed));
    EXPECT_EQ(history.latest(), c.latest) << c.pushed;
    EXPECT_EQ(history.since(c.since), c.after) << c.pushed << " since " << c.since;
  }
}

// A long stream of numbered bulk OUT transfers through the kernel's own
// interface: the headers and the device's log keep their windows, the
// counts and the run of numbers cover all of it.
TEST(FakeUsbfsHistory, ALongStreamKeepsAWindowAndCountsEverything) {
  FakeUsbfs kernel;
  kernel.addDevice(kNode, {});
  kernel.setRequestLog(kNode, true);
  const int fd = kernel.open(kNode, 0);
  ASSERT_GE(fd, 0);
  unsigned interface = 0;
  ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_CLAIMINTERFACE, &interface), 0);
  const std::uint64_t n = 2 * std::max(FakeUsbfs::kKeptUrbs, RequestLog::kKept) + 7;
  std::vector<std::uint8_t> data(16);
  usbdevfs_urb urb{};
  for (std::uint64_t k = 1; k <= n; ++k) {
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(k >> (8 * i));
    urb = {};
    urb.type = USBDEVFS_URB_TYPE_BULK;
    urb.endpoint = 0x01;
    urb.buffer = data.data();
    urb.buffer_length = static_cast<int>(8 + k % 8);  // tells the headers apart
    ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_SUBMITURB, &urb), 0) << k;
    void* reaped = nullptr;
    ASSERT_EQ(kernel.ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped), 0) << k;
    ASSERT_EQ(reaped, &urb);
  }
  const auto headers = kernel.submittedUrbs(kNode);
  ASSERT_EQ(headers.size(), FakeUsbfs::kKeptUrbs);
  for (std::size_t i = 0; i < headers.size(); ++i)
    EXPECT_EQ(headers[i].buffer_length, static_cast<int>(8 + (n - headers.size() + 1 + i) % 8))
        << i;
  EXPECT_EQ(kernel.submittedCount(kNode), n);
  EXPECT_EQ(kernel.submittedCount(kNode, 0x01), n);
  EXPECT_EQ(kernel.submittedCount(kNode, 0x81), 0u);

  const RequestLog log = kernel.requestLog(kNode);
  EXPECT_EQ(log.count(), n);
  ASSERT_EQ(log.runs().size(), 1u);
  EXPECT_EQ(log.runs()[0].first, 1u);
  EXPECT_EQ(log.runs()[0].last, n);
  const auto latest = log.latest();
  ASSERT_EQ(latest.size(), RequestLog::kKept);
  EXPECT_EQ(latest.back().head[0], static_cast<std::uint8_t>(n));
  EXPECT_EQ(latest.back().size, 8 + n % 8);
  EXPECT_EQ(kernel.close(fd), 0);
}

TEST(RequestLog, NumbersMakeRunsAndRunsPastTheListAreCounted) {
  auto add = [](RequestLog& log, std::uint64_t number) {
    std::uint8_t head[8];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(number >> (8 * i));
    log.add(0x01, head, sizeof head);
  };
  RequestLog log;
  for (std::uint64_t number : {1, 2, 3, 10, 11, 5}) add(log, number);
  ASSERT_EQ(log.runs().size(), 3u);
  EXPECT_EQ(log.runs()[0].last, 3u);
  EXPECT_EQ(log.runs()[1].first, 10u);
  EXPECT_EQ(log.runs()[1].last, 11u);
  EXPECT_EQ(log.runs()[2].first, 5u);
  EXPECT_EQ(log.runsNotKept(), 0u);

  log.clear();
  EXPECT_EQ(log.count(), 0u);
  EXPECT_TRUE(log.runs().empty());
  // Every other number: each one a run of its own.
  for (std::uint64_t k = 0; k < RequestLog::kKeptRuns + 3; ++k) add(log, 2 * k);
  EXPECT_EQ(log.runs().size(), RequestLog::kKeptRuns);
  EXPECT_EQ(log.runsNotKept(), 3u);
  EXPECT_EQ(log.count(), RequestLog::kKeptRuns + 3);
}

TEST(SimDeviceHistory, IsochronousBytesKeepTheLatestWindow) {
  SimDevice device({});
  std::vector<std::uint8_t> packet(48 * 1024);
  std::uint8_t next = 0;
  const std::size_t total = 3 * SimDevice::kIsoKept + 5 * packet.size() / 3;
  for (std::size_t sent = 0; sent < total; sent += packet.size()) {
    for (auto& byte : packet) byte = next++;
    device.isoOut(packet.data(), packet.size());
  }
  const auto& kept = device.isoReceived();
  EXPECT_GE(kept.size(), SimDevice::kIsoKept);
  EXPECT_LE(kept.size(), 2 * SimDevice::kIsoKept);
  // The last byte sent was next - 1; the kept bytes count up to it.
  EXPECT_EQ(kept.back(), static_cast<std::uint8_t>(next - 1));
  for (std::size_t i = 1; i < kept.size(); ++i)
    ASSERT_EQ(kept[i], static_cast<std::uint8_t>(kept[i - 1] + 1)) << i;
}

TEST(SimDeviceHistory, LoopbackGivesEachMessageBackWholeInItsOwnStorage) {
  // Long and short messages in turns, so that a short one lands in the
  // storage a long one left; read back in pieces that never span two.
  SimDevice device({});
  std::uint8_t next = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (const std::size_t size : {5000u, 13u, 0u, 700u}) {
      std::vector<std::uint8_t> message(size);
      for (auto& byte : message) byte = next++;
      device.bulkOut(message.data(), message.size());
      sent.push_back(std::move(message));
    }
    for (const auto& message : sent) {
      std::vector<std::uint8_t> got;
      std::uint8_t piece[512];
      do {
        ASSERT_TRUE(device.bulkInReady());
        const std::size_t n = device.bulkIn(piece, sizeof piece);
        got.insert(got.end(), piece, piece + n);
      } while (got.size() < message.size());
      EXPECT_EQ(got, message) << round << ": " << message.size();
    }
    EXPECT_FALSE(device.bulkInReady());
  }
}

}  // namespace
}  // namespace corvane::testing::usb
