/*
 * Checks how the proxy cuts a transfer that is too long for the running kernel into several URBs
 * and presents them to the caller as one again. The emulated kernel gets limits to match the
 * release under test and records what reaches it, so the tests can compare the pieces as well as
 * the merged status, length and data. The table tests pin down where the cuts fall and when a
 * transfer needs too many pieces, and SplitTest runs the same transfers on three releases. The
 * fixtures for 2.6.31 and 3.2 cover pieces that fail, run short or are refused, where the outcome
 * depends on whether the kernel chains bulk pieces itself.
 */
#include <numeric>
#include <thread>

#include "tests/usb/engine/usbfs/usbfs_test_support.h"

namespace corvane::testing::usb {
namespace {

using tilo::USBDeviceProxy;

// What the emulated kernel itself refuses, so an uncut URB would fail there.
KernelLimits limitsOf(const std::string& release) {
  KernelLimits limits;
  // The release is compared as exact text. Others, such as "6.1.0", keep the default limits.
  if (release == "2.6.31") {
    limits.maxBulkLength = 16384;
    limits.maxIsoBufferLength = 32768;
  } else if (release == "3.2") {
    limits.maxBulkLength = 16384;
    limits.maxIsoBufferLength = 196608;
  }
  return limits;
}

// The parameter sets both the release that the proxy sees and the limits that the kernel enforces.
// The two have to agree, or a piece the proxy takes for allowed could be refused.
class SplitTest : public UsbfsTest, public ::testing::WithParamInterface<const char*> {
 protected:
  SplitTest() : UsbfsTest(std::string(GetParam())) { kernel.setLimits(limitsOf(GetParam())); }
  // The URBs the kernel saw, from the first one after `from`.
  std::vector<usbdevfs_urb> seen(std::size_t from = 0) {
    auto all = kernel.submittedUrbs(kNode);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }
};

// One row: the transfer to submit and the URBs that should reach the kernel. If pieces are listed
// without flags, the flags are not checked.
struct BulkCase {
  const char* release;
  unsigned char endpoint;
  int length;
  std::vector<int> pieces;         // empty: submitted whole
  std::vector<unsigned> flags;     // per piece
  int result;
};

// Cuts fall at multiples of 16384, so 40000 becomes 16384 + 16384 + 7232. On 3.2 the pieces after
// the first carry the continuation flag, and IN pieces also short-not-OK so that a short one ends
// the chain; 2.6.31 gets plain pieces, and 6.1.0 takes 100000 bytes whole. Exactly 32 pieces are
// allowed: one byte more gives EINVAL, and nothing is submitted.
TEST(SplitTable, BulkPiecesPerKernel) {
  const unsigned cont = USBDEVFS_URB_BULK_CONTINUATION, sno = USBDEVFS_URB_SHORT_NOT_OK;
  const BulkCase cases[] = {
      {"3.2", 0x01, 16384, {}, {}, 0},
      {"3.2", 0x01, 16385, {16384, 1}, {0, cont}, 0},
      {"3.2", 0x81, 40000, {16384, 16384, 7232}, {sno, sno | cont, sno | cont}, 0},
      {"2.6.31", 0x81, 40000, {16384, 16384, 7232}, {0, 0, 0}, 0},
      {"2.6.31", 0x01, 32768, {16384, 16384}, {0, 0}, 0},
      {"6.1.0", 0x01, 100000, {}, {}, 0},
      {"3.2", 0x01, 32 * 16384, std::vector<int>(32, 16384), {}, 0},
      {"3.2", 0x01, 32 * 16384 + 1, {}, {}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + std::to_string(c.length));
    FakeHost host(c.release);
    FakeUsbfs kernel;
    kernel.install();
    kernel.setLimits(limitsOf(c.release));
    kernel.addDevice(kNode, {});
    // Completions are held back and the proxy is not activated, because only the submissions are
    // examined here.
    kernel.hold(kNode, c.endpoint, true);
    Completions completions;
    USBDeviceProxy proxy(completions.callback());
    ASSERT_EQ(proxy.open(kNode), 0);
    TestUrb urb(USBDEVFS_URB_TYPE_BULK, c.endpoint, static_cast<std::size_t>(c.length));
    ASSERT_EQ(proxy.submit(urb.get()), c.result);
    const auto seen = kernel.submittedUrbs(kNode);
    if (c.result != 0) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    if (c.pieces.empty()) {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].buffer, urb->buffer);
      continue;
    }
    ASSERT_EQ(seen.size(), c.pieces.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].buffer_length, c.pieces[i]) << i;
      // Pieces point into the caller's own buffer, so piece 2 of an IN transfer starts at offset
      // 32768 no matter how much the earlier ones receive.
      EXPECT_EQ(seen[i].buffer, urb.data.data() + i * 16384) << i;
      if (!c.flags.empty()) {
        EXPECT_EQ(seen[i].flags, c.flags[i]) << i;
      }
    }
  }
}

// A piece holds at most 128 packets, and on 2.6.31 at most 32768 bytes. Twenty packets of 3072 are
// cut into tens there, since ten make 30720 and an eleventh would make 33792. A packet is not
// divided, so a single one of 40000 bytes cannot be sent at all.
TEST(SplitTable, IsochronousPiecesPerKernel) {
  struct IsoCase {
    const char* release;
    int packets;
    unsigned length;
    unsigned flags;
    std::vector<int> pieces;  // packets per piece; empty: whole
    int result;
  };
  // The log is shared between tests. It is cleared so that older messages cannot satisfy the
  // checks at the end, which look for those of the refused rows.
  EngineLog& log = EngineLog::Get();
  Core::Logging::SetLevel(Core::Logging::kDebug, Log::kChannel);
  log.Clear();
  const IsoCase cases[] = {
      {"6.1.0", 128, 8, 0, {}, 0},
      {"6.1.0", 129, 8, 0, {128, 1}, 0},
      {"6.1.0", 129, 8, USBDEVFS_URB_ISO_ASAP, {128, 1}, 0},
      {"2.6.31", 20, 3072, 0, {10, 10}, 0},         // 32768 bytes at most per piece
      {"2.6.31", 1, 40000, 0, {}, EINVAL},          // one packet above the maximum
      {"6.1.0", 128 * 33, 8, 0, {}, EINVAL},        // 33 pieces
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + std::to_string(c.packets));
    FakeHost host(c.release);
    FakeUsbfs kernel;
    kernel.install();
    kernel.setLimits(limitsOf(c.release));
    kernel.addDevice(kNode, {});
    Completions completions;
    USBDeviceProxy proxy(completions.callback());
    ASSERT_EQ(proxy.open(kNode), 0);
    ASSERT_EQ(proxy.set_interface(1, 1), 0);
    kernel.hold(kNode, 0x82, true);
    TestUrb urb(USBDEVFS_URB_TYPE_ISO, 0x82, static_cast<std::size_t>(c.packets) * c.length,
                c.packets);
    urb->flags = c.flags;
    urb->start_frame = 1000;
    for (int i = 0; i < c.packets; ++i) urb.packet(i).length = c.length;
    ASSERT_EQ(proxy.submit(urb.get()), c.result);
    const auto seen = kernel.submittedUrbs(kNode);
    if (c.result != 0 || c.pieces.empty()) {
      EXPECT_EQ(seen.size(), c.result ? 0u : 1u);
      continue;
    }
    ASSERT_EQ(seen.size(), c.pieces.size());
    int index = 0;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].number_of_packets, c.pieces[i]);
      EXPECT_EQ(seen[i].buffer_length, c.pieces[i] * static_cast<int>(c.length));
      EXPECT_EQ(seen[i].buffer, urb.data.data() + static_cast<std::size_t>(index) * c.length);
      // Without the ASAP flag a piece starts later by the number of packets before it: pieces of
      // 128 and 1 start at frames 1000 and 1128. With ASAP the caller's start frame is passed on
      // unchanged.
      EXPECT_EQ(seen[i].start_frame, (c.flags & USBDEVFS_URB_ISO_ASAP) ? 1000 : 1000 + index);
      index += c.pieces[i];
    }
  }
  EXPECT_TRUE(log.Contains("prepare_isoc_split_urbs: iso_frame_desc[0].length(40000) > max(32768)"));
  EXPECT_TRUE(log.Contains("number of split urbs exceeds limit 32: urb type 0"));
}

// The bulk length is 5 * 16384 + 77 = 81997, six pieces on the two older releases and one URB on
// 6.1.0. The caller must not be able to tell the difference from the results.
TEST_P(SplitTest, LongTransfersRoundTripIntact) {
  USBDeviceProxy proxy = activeProxy();
  constexpr std::size_t kLength = 5 * 16384 + 77;
  TestUrb out(USBDEVFS_URB_TYPE_BULK, 0x01, kLength);
  out.data = pattern(kLength, 5);
  out->buffer = out.data.data();
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, kLength);
  ASSERT_EQ(proxy.submit(out.get()), 0);
  ASSERT_EQ(proxy.submit(in.get()), 0);
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(out->status, 0);
  EXPECT_EQ(out->actual_length, static_cast<int>(kLength));
  EXPECT_EQ(in->status, 0);
  EXPECT_EQ(in->actual_length, static_cast<int>(kLength));
  EXPECT_EQ(in.data, out.data);

  ASSERT_EQ(proxy.set_interface(1, 1), 0);
  // 300 packets exceed the 128 allowed per piece, so this transfer is cut on all three releases.
  TestUrb iso(USBDEVFS_URB_TYPE_ISO, 0x82, 300 * 1024, 300);
  iso->flags = USBDEVFS_URB_ISO_ASAP;
  for (int i = 0; i < 300; ++i) iso.packet(i).length = 1024;
  ASSERT_EQ(proxy.submit(iso.get()), 0);
  ASSERT_TRUE(completions.waitFor(3));
  EXPECT_EQ(iso->status, 0);
  EXPECT_EQ(iso->actual_length, 300 * 1024);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(iso.packet(i).actual_length, 1024u) << i;
  for (std::size_t i = 0; i < iso.data.size(); ++i)
    ASSERT_EQ(iso.data[i], static_cast<std::uint8_t>(i & 0xff)) << i;
  // One completion for each of the three transfers, however many pieces they took.
  EXPECT_EQ(completions.urbs().size(), 3u);
}

TEST_P(SplitTest, CancellingASplitTransfer) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  in->usercontext = reinterpret_cast<void*>(std::uintptr_t{42});
  ASSERT_EQ(proxy.submit(in.get()), 0);
  // On the limited releases the transfer is three URBs in the kernel, on 6.1.0 a single one. One
  // cancel has to end them all, with one completion for the caller.
  const bool split = std::string(GetParam()) != "6.1.0";
  EXPECT_EQ(kernel.submittedCount(kNode), split ? 3u : 1u);
  ASSERT_EQ(proxy.cancel(in.get()), 0);
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(in->status, -ECONNRESET);
  EXPECT_EQ(in->actual_length, 0);
  // The user context has to come back as the caller set it, also when several URBs did the work.
  EXPECT_EQ(in->usercontext, reinterpret_cast<void*>(std::uintptr_t{42}));
  // Nothing left to discard.
  EXPECT_EQ(proxy.cancel(in.get()), EINVAL);
  EXPECT_EQ(completions.urbs().size(), 1u);
}

// One release for each way of handling long bulk transfers: separate pieces, pieces chained by the
// kernel, and no cut at these lengths.
INSTANTIATE_TEST_SUITE_P(Kernels, SplitTest, ::testing::Values("2.6.31", "3.2", "6.1.0"));

// Without bulk continuation the kernel treats the pieces as unrelated, so the proxy itself has to
// discard the rest after a failure and close the gap after a short piece.
class OldKernel : public UsbfsTest {
 protected:
  OldKernel() : UsbfsTest("2.6.31") { kernel.setLimits(limitsOf("2.6.31")); }
};

// Bulk continuation is available here, so the kernel itself ends the chain after a short piece.
class Kernel32 : public UsbfsTest {
 protected:
  Kernel32() : UsbfsTest("3.2") { kernel.setLimits(limitsOf("3.2")); }
};

// The loopback holds 16384 bytes, enough for piece 1 alone. Piece 2 is made to fail, and piece 3
// waits without data until the proxy discards it, hence the one discard. The merged result keeps
// the bytes of piece 1 and the error of piece 2, not the cancellation of piece 3.
TEST_F(OldKernel, FailingPieceAbortsTheRestAndCompletesOnceWithTheFirstError) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb fill(USBDEVFS_URB_TYPE_BULK, 0x01, 16384);
  fill.data = pattern(16384, 9);
  fill->buffer = fill.data.data();
  ASSERT_EQ(proxy.submit(fill.get()), 0);
  ASSERT_TRUE(completions.waitFor(1));

  // Held so that all three pieces are queued before the first can complete.
  kernel.hold(kNode, 0x81, true);
  kernel.failCompletion(kNode, 2, -EPIPE);
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  ASSERT_EQ(proxy.submit(in.get()), 0);
  kernel.hold(kNode, 0x81, false);  // piece 1 gets data, piece 2 fails, piece 3 waits
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(in->status, -EPIPE);
  EXPECT_EQ(in->actual_length, 16384);
  EXPECT_TRUE(std::equal(fill.data.begin(), fill.data.end(), in.data.begin()));
  EXPECT_EQ(kernel.discards(kNode), 1);
  EXPECT_EQ(kernel.pendingUrbs(), 0u);
  proxy.close();
  EXPECT_EQ(completions.urbs().size(), 2u);
}

TEST_F(OldKernel, PieceFailingWhileTheSubmitterIsStillAtWork) {
  USBDeviceProxy proxy = activeProxy();
  // Piece 1 fails only once the submitter waits inside piece 2; were it to
  // fail earlier, the submitter would see the abort and never reach piece 2.
  kernel.hold(kNode, 0x81, true);
  kernel.failCompletion(kNode, 1, -EPIPE);
  kernel.pauseSubmission(kNode, 2);
  // The reaper's abort waits for the submitter; here it gives up at once,
  // and only lets the submitter go on at its last pause.
  host.onSleep = [this] {
    if (host.sleeps() == 15) kernel.resumeSubmission(kNode);
  };
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  int submitted = -1;
  std::thread submitter([&] { submitted = proxy.submit(in.get()); });
  const bool paused = kernel.waitForPause(kNode);
  kernel.hold(kNode, 0x81, false);
  // If the pause was not reached, the submitter is released all the same, so that join cannot
  // hang.
  if (!paused) kernel.resumeSubmission(kNode);
  submitter.join();
  // Checked only after the join: leaving the test earlier would destroy a thread that is still
  // joinable, which terminates the program.
  ASSERT_TRUE(paused);
  ASSERT_EQ(submitted, 0);
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(in->status, -EPIPE);
  EXPECT_EQ(in->actual_length, 0);
  EXPECT_EQ(host.sleeps(), 15);
  // The submitter stopped after the piece it was in; that piece was discarded.
  EXPECT_EQ(kernel.submittedCount(kNode), 2u);
  EXPECT_EQ(kernel.discards(kNode), 1);
  EXPECT_EQ(kernel.pendingUrbs(), 0u);
  proxy.close();
  EXPECT_EQ(completions.urbs().size(), 1u);
}

// Piece 1 receives 100 bytes and, with no chain to stop it, piece 2 goes on to receive the next
// 16384 at buffer offset 16384. They have to end up at offset 100, so that an actual_length of
// 16484 describes one unbroken run.
TEST_F(OldKernel, ShortPieceLeavesTheDataContiguous) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb first(USBDEVFS_URB_TYPE_BULK, 0x01, 100);
  first.data = pattern(100, 1);
  first->buffer = first.data.data();
  TestUrb second(USBDEVFS_URB_TYPE_BULK, 0x01, 16384);
  second.data = pattern(16384, 2);
  second->buffer = second.data.data();
  ASSERT_EQ(proxy.submit(first.get()), 0);
  ASSERT_EQ(proxy.submit(second.get()), 0);
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 2 * 16384);
  ASSERT_EQ(proxy.submit(in.get()), 0);
  ASSERT_TRUE(completions.waitFor(3));
  EXPECT_EQ(in->status, 0);
  EXPECT_EQ(in->actual_length, 100 + 16384);
  std::vector<std::uint8_t> expected = first.data;
  expected.insert(expected.end(), second.data.begin(), second.data.end());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), in.data.begin()));
}

// Only 100 bytes are waiting for a chain of three pieces. The short-not-OK flag that the proxy
// adds ends piece 1 with -EREMOTEIO, and the caller sees that status together with the 100 bytes,
// although its own URB did not set the flag.
TEST_F(Kernel32, ShortPieceEndsTheChainInTheKernel) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb first(USBDEVFS_URB_TYPE_BULK, 0x01, 100);
  first.data = pattern(100, 1);
  first->buffer = first.data.data();
  ASSERT_EQ(proxy.submit(first.get()), 0);
  ASSERT_TRUE(completions.waitFor(1));
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  ASSERT_EQ(proxy.submit(in.get()), 0);
  ASSERT_TRUE(completions.waitFor(2));
  EXPECT_EQ(in->status, -EREMOTEIO);
  EXPECT_EQ(in->actual_length, 100);
  EXPECT_TRUE(std::equal(first.data.begin(), first.data.end(), in.data.begin()));
  // The kernel cancelled the chain itself: no discard from our side.
  EXPECT_EQ(kernel.discards(kNode), 0);
}

TEST_F(Kernel32, RefusedPieces) {
  USBDeviceProxy proxy = activeProxy();
  // The first piece refused: the error comes back and no completion follows.
  kernel.refuseSubmission(kNode, 1, ENOMEM);
  TestUrb refused(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  EXPECT_EQ(proxy.submit(refused.get()), ENOMEM);

  // A later piece refused: what was submitted is cancelled, one completion.
  kernel.refuseSubmission(kNode, 2, EINVAL);
  TestUrb later(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  // Piece 1 is already with the kernel when piece 2 is refused, so submit reports success and the
  // failure arrives as a completion.
  ASSERT_EQ(proxy.submit(later.get()), 0);
  ASSERT_TRUE(completions.waitFor(1));
  EXPECT_EQ(completions.urbs()[0], later.get());
  EXPECT_EQ(later->status, -ECONNRESET);
  EXPECT_EQ(kernel.discards(kNode), 1);

  // EREMOTEIO on a later bulk piece: the pieces that run are left to finish.
  TestUrb data(USBDEVFS_URB_TYPE_BULK, 0x01, 16384);
  data.data = pattern(16384, 4);
  data->buffer = data.data.data();
  ASSERT_EQ(proxy.submit(data.get()), 0);
  ASSERT_TRUE(completions.waitFor(2));
  // Held so that neither running piece can finish before the third is refused.
  kernel.hold(kNode, 0x81, true);
  kernel.refuseSubmission(kNode, 3, EREMOTEIO);
  TestUrb partial(USBDEVFS_URB_TYPE_BULK, 0x81, 3 * 16384);
  ASSERT_EQ(proxy.submit(partial.get()), 0);
  kernel.hold(kNode, 0x81, false);
  // Piece 1 uses the 16384 bytes already in the loopback and these feed piece 2. The transfer then
  // ends with status 0 and 32768 of the 49152 bytes asked for.
  TestUrb more(USBDEVFS_URB_TYPE_BULK, 0x01, 16384);
  more.data = pattern(16384, 6);
  more->buffer = more.data.data();
  ASSERT_EQ(proxy.submit(more.get()), 0);
  // Four in all: later, data, partial and more. The transfer refused at its first piece is not
  // among them.
  ASSERT_TRUE(completions.waitFor(4));
  EXPECT_EQ(partial->status, 0);
  EXPECT_EQ(partial->actual_length, 2 * 16384);
  // Still the one discard from the cancelled transfer above.
  EXPECT_EQ(kernel.discards(kNode), 1);
  EXPECT_TRUE(std::equal(data.data.begin(), data.data.end(), partial.data.begin()));
}

// Both pieces stay pending for want of data. Close drops them and logs how many there were, but
// the transfer gets no completion, so a caller must not wait for one after closing.
TEST_F(Kernel32, ClosingDropsUnfinishedSplits) {
  USBDeviceProxy proxy = activeProxy();
  TestUrb in(USBDEVFS_URB_TYPE_BULK, 0x81, 2 * 16384);
  ASSERT_EQ(proxy.submit(in.get()), 0);
  EXPECT_EQ(proxy.close(), 0);
  EXPECT_TRUE(log.Contains("4|tilousb|close: 2 uncompleted split urbs"));
  EXPECT_TRUE(completions.urbs().empty());
  EXPECT_EQ(kernel.pendingUrbs(), 0u);
}

}  // namespace
}  // namespace corvane::testing::usb
