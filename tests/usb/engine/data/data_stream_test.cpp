// Read-ahead streams of a SuperSpeed removable device with "fix_usb30" set,
// driven by IRP records on the loopback link through the usbfs back end.
#include "core/settings_global.h"
#include "tests/usb/engine/linux_server/linux_server_harness.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/server/read_ahead.h"

namespace corvane::testing::usb {
namespace {

constexpr const char* kDeviceNode = "/dev/bus/usb/001/004";
constexpr unsigned kDeviceId = 0x5101;  // the harness's server end

// Builds a 64-bit bulk URB: its own size, function 9, pipe handle, flags and transfer length, with
// OUT data after the 128 bytes. The length is separate because an IN request asks for bytes
// without carrying them.
Bytes bulkUrb(std::uint64_t handle, std::uint32_t length, const Bytes& out = {}) {
  Bytes urb(128, 0);
  tilo::le::put16(urb.data(), 0, 128);
  tilo::le::put16(urb.data(), 2, 9);
  tilo::le::put64(urb.data(), 24, handle);
  tilo::le::put32(urb.data(), 32, tilo::kTransferShortOk);
  tilo::le::put32(urb.data(), 36, length);
  urb.insert(urb.end(), out.begin(), out.end());
  return urb;
}

// Looks through the three 24-byte pipe records from offset 64, with the address at +2 and the
// handle at +8. Returns 0 if none matches or the answer is too short.
std::uint64_t pipeHandle(const Bytes& urb, std::uint8_t address) {
  for (std::size_t pipe = 64; pipe + 24 <= 64 + 3 * 24 && pipe + 24 <= urb.size(); pipe += 24)
    if (urb[pipe + 2] == address) return tilo::le::get64(urb.data(), pipe + 8);
  return 0;
}

// Polls because the server works on other threads; after ten seconds it gives up, so a lost event
// fails the test instead of hanging it.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class StreamThroughRecords : public LinuxServerTest {
 protected:
  // The setting, the speed and the removable block device are all in place before SetUp() starts
  // the server.
  StreamThroughRecords() {
    EXPECT_TRUE(Settings::Global::Set("fix_usb30", 1));
    // The shared device becomes a SuperSpeed one with a block device below.
    device.speed = USB_SPEED_SUPER;
    addDevice("1-2", 4, device, {{"speed", "5000"}});
    const auto own = std::filesystem::canonical(sysfs.directory("1-2"));
    host.setRemovable(std::vector<std::string>{(own / "1-2:1.0/host0/block/sdb").string()});
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    const Answer config = selectConfiguration(2);
    ASSERT_EQ(config.urbStatus(), 0u);
    bulkOut = pipeHandle(config.data, 0x01);
    bulkIn = pipeHandle(config.data, 0x81);
    ASSERT_NE(bulkIn, 0u);
  }
  // Null while no stream is open, so tests use it to watch a stream appear and end.
  std::shared_ptr<tilo::LinuxStreamContext> stream() {
    return std::dynamic_pointer_cast<tilo::LinuxStreamContext>(getStreamContext(kDeviceId, 0, 1));
  }
  // Counts reads submitted so far, finished ones included, not just those pending.
  std::size_t readsOn(std::uint8_t endpoint) {
    return static_cast<std::size_t>(kernel.submittedCount(kDeviceNode, endpoint));
  }
  void loopback(std::uint32_t irp, const Bytes& message) {
    ASSERT_EQ(request(urbRecord(irp, bulkUrb(bulkOut, static_cast<std::uint32_t>(message.size()), message)))
                  .urbStatus(),
              0u);
  }

  std::uint64_t bulkOut = 0, bulkIn = 0;
};

TEST_F(StreamThroughRecords, TheFirstRequestWaitsAndAShortReadEndsACopy) {
  send(urbRecord(10, bulkUrb(bulkIn, 200000)));
  ASSERT_TRUE(eventually([&] { return stream() && readsOn(0x81) == 1; }));
  EXPECT_EQ(answersFor(10), 0);
  auto s = stream();
  EXPECT_EQ(s->openingIrp, 10u);
  // The 200000 bytes asked for are not read in one go; the stream reads in pieces of 131072.
  EXPECT_EQ(s->requestSize, 131072u);

  ASSERT_NO_FATAL_FAILURE(loopback(11, pattern(10, 1)));
  Answer a = waitAnswer(10);
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.transfer(), pattern(10, 1));

  // A full read and a short one, then a request that finds both.
  ASSERT_NO_FATAL_FAILURE(loopback(12, pattern(131072, 2)));
  ASSERT_NO_FATAL_FAILURE(loopback(13, pattern(100, 3)));
  // The reads that brought 10, 131072 and 100 bytes are done, and a fourth waits. Only then is all
  // the data surely buffered.
  ASSERT_TRUE(eventually([&] { return readsOn(0x81) == 4; }));
  a = request(urbRecord(14, bulkUrb(bulkIn, 200000)));
  // 131072 + 100: the copy runs on past the full read and stops at the short one, though 200000
  // were requested.
  EXPECT_EQ(a.transferLength(), 131172u);
  Bytes expected = pattern(131072, 2);
  const Bytes tail = pattern(100, 3);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(a.transfer(), expected);
}

TEST_F(StreamThroughRecords, CancellingTheOpeningRequestEndsTheStream) {
  send(urbRecord(20, bulkUrb(bulkIn, 512)));
  ASSERT_TRUE(eventually([&] { return stream() && kernel.pendingUrbs() == 1; }));
  auto cancel = urbRecord(20, bulkUrb(bulkIn, 512));
  // A cancel is the same record sent again under the same IRP number with Cancel set.
  cancel->Cancel = 1;
  send(cancel);
  const Answer a = waitAnswer(20);
  EXPECT_EQ(a.urbStatus(), tilo::kUsbdCanceled);
  EXPECT_EQ(a.status(), tilo::kStatusCancelled);
  ASSERT_TRUE(eventually([&] { return !stream(); }));

  // The next request starts a new stream.
  send(urbRecord(21, bulkUrb(bulkIn, 512)));
  ASSERT_TRUE(eventually([&] { return stream() != nullptr; }));
  ASSERT_NO_FATAL_FAILURE(loopback(22, pattern(64, 4)));
  EXPECT_EQ(waitAnswer(21).transfer(), pattern(64, 4));
  // The cancelled request was answered once only, even after later data went through a new stream.
  EXPECT_EQ(answersFor(20), 1);
}

}  // namespace
}  // namespace corvane::testing::usb
