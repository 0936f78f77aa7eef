// Bulk, interrupt and isochronous data and pipe requests as IRP records on
// the loopback link, served by the usbfs back end from the simulated device.
#include "tests/usb/engine/data/iso_urb_builder.h"
#include "tests/usb/engine/linux_server/linux_server_harness.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/server/stream_context.h"

namespace corvane::testing::usb {
namespace {

constexpr const char* kDeviceNode = "/dev/bus/usb/001/004";

Bytes bulkUrb(std::uint64_t handle, std::uint32_t flags, std::uint32_t length, const Bytes& out = {}) {
  Bytes urb(128, 0);
  tilo::le::put16(urb.data(), 0, 128);
  tilo::le::put16(urb.data(), 2, 9);
  tilo::le::put64(urb.data(), 24, handle);
  tilo::le::put32(urb.data(), 32, flags);
  tilo::le::put32(urb.data(), 36, length);
  urb.insert(urb.end(), out.begin(), out.end());
  return urb;
}

Bytes pipeUrb(std::uint16_t function, std::uint64_t handle) {
  Bytes urb(40, 0);
  tilo::le::put16(urb.data(), 0, 40);
  tilo::le::put16(urb.data(), 2, function);
  tilo::le::put64(urb.data(), 24, handle);
  return urb;
}

// The pipe handle of `address` among `count` 64-bit pipe records at `at`.
std::uint64_t pipeHandle(const Bytes& urb, std::size_t at, std::size_t count, std::uint8_t address) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t pipe = at + 24 * i;
    if (pipe + 24 <= urb.size() && urb[pipe + 2] == address) return tilo::le::get64(urb.data(), pipe + 8);
  }
  return 0;
}

class DataTransfer : public LinuxServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start());
    const Answer config = selectConfiguration(2);
    ASSERT_EQ(config.urbStatus(), 0u);
    configHandle = tilo::le::get64(config.data.data(), 32);
    // Interface 0's record follows the 40-byte URB head; its pipes follow
    // the record's 24-byte head.
    bulkOut = pipeHandle(config.data, 64, 3, 0x01);
    bulkIn = pipeHandle(config.data, 64, 3, 0x81);
    interruptIn = pipeHandle(config.data, 64, 3, 0x83);
    ASSERT_NE(bulkOut, 0u);
    ASSERT_NE(bulkIn, 0u);
    ASSERT_NE(interruptIn, 0u);
  }
  // Interface 1 in its isochronous alternate setting: the answer's URB.
  Bytes selectIsochronous(std::uint32_t irp) {
    const Answer a =
        request(urbRecord(irp, corvane::testing::SelectInterface({1, 1, {{}, {}}}, configHandle, true)));
    EXPECT_EQ(a.urbStatus(), 0u);
    return a.data;
  }

  // The request reached the kernel (bounded wait).
  bool eventuallyPending() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kernel.pendingUrbs() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::uint64_t configHandle = 0, bulkOut = 0, bulkIn = 0, interruptIn = 0;
};

TEST_F(DataTransfer, BulkLoopbackThroughRecords) {
  const Bytes message = pattern(100, 3);
  Answer a = request(urbRecord(10, bulkUrb(bulkOut, 0, 100, message)));
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.status(), 0u);
  EXPECT_TRUE(a.transfer().empty());  // OUT data does not travel back

  // The data after an OUT URB must be exactly its length.
  Bytes longer = message;
  longer.push_back(0);
  a = request(urbRecord(11, bulkUrb(bulkOut, 0, 100, longer)));
  EXPECT_EQ(a.urbStatus(), tilo::kUsbdInvalidParameter);
  EXPECT_EQ(a.status(), tilo::kStatusUnsuccessful);

  // A short IN transfer that the request did not allow reaches the kernel
  // with USBDEVFS_URB_SHORT_NOT_OK; what arrived comes back either way.
  a = request(urbRecord(12, bulkUrb(bulkIn, 0, 512)));
  EXPECT_EQ(a.transferLength(), 100u);
  EXPECT_EQ(a.transfer(), message);

  const auto urbs = kernel.submittedUrbs(kDeviceNode);
  ASSERT_FALSE(urbs.empty());
  EXPECT_EQ(urbs.back().endpoint, 0x81);
  EXPECT_EQ(urbs.back().flags & USBDEVFS_URB_SHORT_NOT_OK, USBDEVFS_URB_SHORT_NOT_OK);

  // The same with USBD_SHORT_TRANSFER_OK.
  ASSERT_EQ(request(urbRecord(13, bulkUrb(bulkOut, 0, 100, message))).urbStatus(), 0u);
  a = request(urbRecord(14, bulkUrb(bulkIn, tilo::kTransferShortOk, 512)));
  EXPECT_EQ(kernel.submittedUrbs(kDeviceNode).back().flags & USBDEVFS_URB_SHORT_NOT_OK, 0u);
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.status(), 0u);
  EXPECT_EQ(a.transfer(), message);
  // Without "fix_usb30" records never open a read-ahead stream.
  EXPECT_FALSE(getStreamContext(0x5101, 0, 1));
}

TEST_F(DataTransfer, InterruptReportsInOrder) {
  for (std::uint32_t irp = 20; irp < 26; ++irp) send(urbRecord(irp, bulkUrb(interruptIn, tilo::kTransferShortOk, 8)));
  std::uint32_t previous = 0;
  for (std::uint32_t irp = 20; irp < 26; ++irp) {
    const Answer a = waitAnswer(irp);
    ASSERT_EQ(a.transfer().size(), 8u);
    const std::uint32_t sequence = tilo::le::get32(a.transfer().data(), 0);
    if (irp > 20) {
      EXPECT_EQ(sequence, previous + 1);
    }
    previous = sequence;
  }
}

TEST_F(DataTransfer, AbortPipeCancelsThePendingTransfersOfItsEndpoint) {
  send(urbRecord(30, bulkUrb(bulkIn, tilo::kTransferShortOk, 512)));  // the FIFO is empty
  ASSERT_TRUE(eventuallyPending());
  const Answer abort = request(urbRecord(31, pipeUrb(2, bulkIn)));
  EXPECT_EQ(abort.urbStatus(), 0u);
  const Answer cancelled = waitAnswer(30);
  EXPECT_EQ(cancelled.urbStatus(), tilo::kUsbdCanceled);
  EXPECT_EQ(cancelled.status(), tilo::kStatusCancelled);
}

TEST_F(DataTransfer, ClearStallLetsAHaltedPipeMoveAgain) {
  kernel.halt(kDeviceNode, 0x81);
  ASSERT_EQ(request(urbRecord(40, bulkUrb(bulkOut, 0, 4, {1, 2, 3, 4}))).urbStatus(), 0u);
  Answer a = request(urbRecord(41, bulkUrb(bulkIn, tilo::kTransferShortOk, 64)));
  EXPECT_EQ(a.urbStatus(), tilo::kUsbdStallPid);
  a = request(urbRecord(42, pipeUrb(30, bulkIn)));  // reset pipe and clear stall
  EXPECT_EQ(a.urbStatus(), 0u);
  a = request(urbRecord(43, bulkUrb(bulkIn, tilo::kTransferShortOk, 64)));
  EXPECT_EQ(a.urbStatus(), 0u);
  EXPECT_EQ(a.transfer(), (Bytes{1, 2, 3, 4}));
}

TEST_F(DataTransfer, AHandleOfAReplacedInterfaceIsRefused) {
  const std::uint64_t first = pipeHandle(selectIsochronous(50), 56, 2, 0x82);
  ASSERT_NE(first, 0u);
  const std::uint64_t second = pipeHandle(selectIsochronous(51), 56, 2, 0x82);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  Answer a = request(urbRecord(52, pipeUrb(48, first)));
  EXPECT_EQ(a.urbStatus(), tilo::kUsbdInvalidPipeHandle);
  a = request(urbRecord(53, IsochUrb(true, 192, {{0, 0}}, false, first)));
  EXPECT_EQ(a.urbStatus(), tilo::kUsbdInvalidPipeHandle);
  a = request(urbRecord(54, pipeUrb(48, second)));
  EXPECT_EQ(a.urbStatus(), 0u);
  // So is every handle of an unconfigured device.
  Bytes unconfigure(40, 0);
  tilo::le::put16(unconfigure.data(), 0, 40);
  ASSERT_EQ(request(urbRecord(55, unconfigure)).urbStatus(), 0u);
  a = request(urbRecord(56, bulkUrb(bulkIn, 0, 64)));
  EXPECT_EQ(a.urbStatus(), tilo::kUsbdInvalidPipeHandle);
}

TEST_F(DataTransfer, IsochronousOutBacklogAnnouncesTimerPeriods) {
  const std::uint64_t out = pipeHandle(selectIsochronous(60), 56, 2, 0x02);
  ASSERT_NE(out, 0u);
  kernel.hold(kDeviceNode, 0x02, true);
  for (std::uint32_t irp = 61; irp <= 70; ++irp)
    send(urbRecord(irp, IsochUrb(true, 300, {{0, 100}, {100, 100}, {200, 100}}, true, out)));
  Answer timer = waitAnswer(0);
  EXPECT_EQ(timer.record->MajorFunction, 255);
  EXPECT_EQ(static_cast<std::int64_t>(timer.record->information()), 10);
  ASSERT_EQ(timer.data.size(), 48u);
  EXPECT_EQ(tilo::le::get32(timer.data.data(), 0), 18u);

  kernel.hold(kDeviceNode, 0x02, false);
  for (std::uint32_t irp = 61; irp <= 70; ++irp) EXPECT_EQ(waitAnswer(irp).urbStatus(), 0u);
  timer = waitAnswer(0);  // the backlog fell from 5 to 4
  EXPECT_EQ(static_cast<std::int64_t>(timer.record->information()), 4);
  EXPECT_EQ(kernel.isoReceived(kDeviceNode).size(), 3000u);
}

}  // namespace
}  // namespace corvane::testing::usb
