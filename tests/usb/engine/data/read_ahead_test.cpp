/*
 * Tests read-ahead streams against a simulated usbfs device. A test calls open(), prepares what
 * the device will deliver, and hands IN requests to decide(), which may start a stream that reads
 * ahead of them. Finished URBs go from the proxy to completeReadAhead, and the stream's answers
 * come back through BackEnd, which keeps copies for the test to inspect. Since answers can arrive
 * on the reaper thread, tests wait with waitSent or eventually before they look at results.
 * Teardown closes the proxy first and then ends the streams.
 */
#include "usb/engine/server/read_ahead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <atomic>
#include <set>

#include "core/settings_global.h"
#include "tests/support/temp_root.h"
#include "tests/usb/engine/descriptor_blocks.h"
#include "tests/usb/engine/select_urb_builder.h"
#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/status_codes.h"

namespace corvane::testing::usb {
namespace {

using Clock = std::chrono::steady_clock;

// Waits (bounded) until `done` holds; the stream works on the reaper thread.
bool eventually(const std::function<bool()>& done) {
  // The limit turns a condition that never holds into a failed assertion instead of a hung run.
  // The condition is tested before the clock, so one that becomes true late still counts.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The back end a stream talks to: the proxy, the link (answers kept as
// copies), and the pending table.
class BackEnd final : public tilo::ReadAheadBackEnd {
 public:
  tilo::USBDeviceProxy& streamProxy() override { return proxy; }
  int sendStreamAnswer(const WUNP_common& answer) override {
    // Called before mutex_ is taken, so the hook may block or call sent() without deadlocking on
    // the mutex, which is not recursive.
    if (onSend) onSend();
    auto copy = std::make_shared<WUNP_common>(answer);
    // The kept copy gets a buffer of its own, so a test can read it long after the stream has
    // finished with the answer.
    copy->Data = tilo::alloc_buffer_data();
    copy->Data.assign(answer.Data.data(), answer.Data.size());
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(copy);
    changed_.notify_all();
    return 0;
  }
  int addPending(const std::shared_ptr<WUNP_in>& record) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the Irp number is stored. A second record with the same number is refused with EEXIST,
    // as insert reports that nothing was added.
    return pending_.insert(record->Irp).second ? 0 : EEXIST;
  }
  // An Irp that is not in the table is ignored, since erase by key then removes nothing.
  void takePending(std::uint32_t irp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.erase(irp);
  }

  // Waits for at least `count` answers since the start of the test, not for `count` new ones, so
  // later calls pass a running total. Returns false after ten seconds.
  bool waitSent(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return sent_.size() >= count; });
  }
  // Returns a snapshot, so a test can loop over it without the lock while the reaper thread adds
  // more answers.
  std::vector<std::shared_ptr<WUNP_common>> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::set<std::uint32_t> pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }

  tilo::USBDeviceProxy proxy;
  // Runs on the sending thread before each answer is kept.
  std::function<void()> onSend;

 private:
  // Guards sent_ and pending_. Only a new answer signals changed_; changes to pending_ wake
  // nobody.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<WUNP_common>> sent_;
  std::set<std::uint32_t> pending_;
};

// A 64-bit bulk or interrupt transfer URB asking for `length` IN bytes.
std::shared_ptr<WUNP_in> bulkIn(std::uint32_t irp, std::uint64_t handle, std::uint32_t length) {
  std::vector<std::uint8_t> urb(128, 0);
  tilo::le::put16(urb.data(), 0, 128);
  tilo::le::put16(urb.data(), 2, 9);
  tilo::le::put64(urb.data(), 24, handle);
  // The flags field; bit 0 marks the transfer as IN.
  tilo::le::put32(urb.data(), 32, 1);
  // The same field that lengthOf reads: bytes wanted in a request, bytes delivered in an answer.
  tilo::le::put32(urb.data(), 36, length);
  auto record = std::shared_ptr<WUNP_in>(new WUNP_in);
  record->X64 = true;
  record->Irp = irp;
  record->MajorFunction = WUNP_common::kMajorInternalDeviceControl;
  record->setIoControlCode(0x220003);
  record->Data = tilo::alloc_buffer_data();
  record->Data.assign(urb.data(), urb.size());
  return record;
}

// The data starts right after the 128-byte URB that bulkIn lays out, so the answer must hold at
// least that many bytes.
std::vector<std::uint8_t> dataOf(const WUNP_common& answer) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.Data.data());
  return {bytes + 128, bytes + answer.Data.size()};
}
std::uint32_t lengthOf(const WUNP_common& answer) { return tilo::le::get32(answer.Data.data(), 36); }
std::uint32_t urbStatusOf(const WUNP_common& answer) {
  return tilo::le::get32(answer.Data.data(), 4);
}

// "fix_usb30" is read at the first stream decision of the process: the
// whole program runs with it set, in a private configuration.
class SettingsRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    // The private root has to exist before the setting is written, or the write would go to the
    // configuration in use until then.
    root_ = std::make_unique<TempRoot>();
    ASSERT_TRUE(Settings::Global::Set("fix_usb30", 1));
  }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TempRoot> root_;
};
// The variable exists only so that its initializer registers the environment before the tests run.
// GoogleTest takes ownership of the pointer and deletes it.
[[maybe_unused]] ::testing::Environment* const kSettingsRoot =
    ::testing::AddGlobalTestEnvironment(new SettingsRoot);

class ReadAhead : public UsbfsTest {
 protected:
  ReadAhead() {
    // Streams are looked up by device number, so a fresh one for each test, from 7001 up, keeps a
    // test from finding a stream that another left behind.
    static std::uint32_t nextDevice = 7000;
    deviceId = ++nextDevice;
    // These facts let a stream start; the test of the refusals changes them one at a time.
    facts.speed = USB_SPEED_SUPER;
    facts.removable = true;
  }
  ~ReadAhead() override {
    // Both calls run in the destructor body, while backEnd still exists, because the streams
    // belong to its address and use its proxy.
    backEnd.proxy.close();
    tilo::endStreams(&backEnd);
  }

  // The simulated SuperSpeed device, configured, behind an active proxy whose
  // completions go to the streams first.
  void open(int speed = USB_SPEED_SUPER) {
    SimOptions options;
    options.speed = speed;
    kernel.addDevice(kNode, options);
    // completeReadAhead returns false for a URB that is not a stream's, such as the bulk OUT
    // writes of loopback(), and those go on to the fixture's own completions.
    backEnd.proxy = tilo::USBDeviceProxy([this](usbdevfs_urb* urb) {
      if (!tilo::completeReadAhead(urb)) completions(urb);
    });
    ASSERT_EQ(backEnd.proxy.open(kNode), 0);
    ASSERT_EQ(backEnd.proxy.activate(), 0);
    // A second device with the same options, used only as a source for the configuration
    // descriptor bytes.
    SimDevice device(options);
    const auto& block = device.configDescriptor();
    // The 3424256 given to the second pipe of interface 0 becomes the bulk IN endpoint's transfer
    // size, which ReadSizeFollowsTheEndpoint expects as the upper limit.
    const auto request = SelectConfiguration(
        {{0, 0, {{}, {0, 3424256}, {}}}, {1, 0, {}}}, true);
    WUNP_common record;
    record.X64 = true;
    record.Data = tilo::alloc_buffer_data();
    record.Data.assign(request.data(), request.size());
    const tilo::usb_config_descriptor descriptor{DescriptorBytes(block.data(), block.size())};
    config = tilo::ConfigurationDescr::create(
        tilo::asSelectConfiguration(tilo::getURB(record, "t")), descriptor,
        static_cast<usb_device_speed>(speed));
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->updateFrom(descriptor));
    bulkEp = config->interfaces[0]->endpoints[1];
    interruptEp = config->interfaces[0]->endpoints[2];
    // The tests rely on these positions, so a change in the simulated descriptor fails here and
    // not in a later read. An ASSERT leaves only this function, which is why callers wrap open()
    // in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(bulkEp->endpointAddress, 0x81);
    ASSERT_EQ(interruptEp->endpointAddress, 0x83);
  }

  // Queues messages in the device's loopback FIFO through bulk OUT.
  void loopback(const std::vector<std::size_t>& sizes) {
    std::size_t seed = 0;
    // Owns the URBs and their data until the wait below has seen them complete, as the kernel side
    // works on these buffers after submit returns.
    std::vector<std::unique_ptr<TestUrb>> urbs;
    for (const std::size_t size : sizes) {
      urbs.push_back(std::make_unique<TestUrb>(USBDEVFS_URB_TYPE_BULK, 0x01, size));
      // The message's index is its seed, so pattern(size, 2) identifies the third message when a
      // test checks what came back.
      urbs.back()->data = pattern(size, static_cast<unsigned>(seed++));
      (*urbs.back())->buffer = urbs.back()->data.data();
      ASSERT_EQ(backEnd.proxy.submit(urbs.back()->get()), 0);
    }
    ASSERT_TRUE(completions.waitFor(sizes.size()));
  }

  // True means that the stream has taken the request and will answer it through the back end;
  // false leaves it to the caller.
  bool decide(const std::shared_ptr<WUNP_in>& record, const tilo::EndpointDescr& ep) {
    return tilo::readAheadDecision(backEnd, deviceId, record, ep, lengthOf(*record), &facts);
  }
  std::shared_ptr<tilo::LinuxStreamContext> stream(const tilo::EndpointDescr& ep) {
    // Null when the endpoint has no stream, which tests use to check that one has ended.
    return std::dynamic_pointer_cast<tilo::LinuxStreamContext>(
        getStreamContext(deviceId, 0, static_cast<unsigned char>(ep.index)));
  }
  // Reads submitted on the bulk IN endpoint so far.
  std::size_t readsOn(std::uint8_t endpoint) {
    // Counts submissions, so a read still waiting for data is included.
    return static_cast<std::size_t>(kernel.submittedCount(kNode, endpoint));
  }

  BackEnd backEnd;
  std::uint32_t deviceId = 0;
  tilo::PnPInfo facts;
  tilo::ConfigurationDescr::Ptr config;
  tilo::EndpointDescr::Ptr bulkEp, interruptEp;
};

TEST_F(ReadAhead, ReadSizeFollowsTheEndpoint) {
  ASSERT_NO_FATAL_FAILURE(open());
  // The request's 512 bytes do not matter here: the endpoint decides. Only with the last argument
  // true does the requested length set the read size.
  EXPECT_EQ(tilo::readAheadSize(*bulkEp, 512, false), 131072u);
  EXPECT_EQ(tilo::readAheadSize(*interruptEp, 512, false), 64u);
  EXPECT_EQ(tilo::readAheadSize(*bulkEp, 4096, true), 4096u);
  // A Stream request's length is held to the endpoint's transfer size.
  EXPECT_EQ(tilo::readAheadSize(*bulkEp, 0xFFFFFFFF, true), 3424256u);
}

TEST_F(ReadAhead, OnlySuperSpeedRemovableDevicesStartAStream) {
  ASSERT_NO_FATAL_FAILURE(open());
  facts.removable = false;
  EXPECT_FALSE(decide(bulkIn(1, bulkEp->handle, 512), *bulkEp));
  facts.removable = true;
  // The simulated device stays SuperSpeed; the refusal follows from the facts passed to the
  // decision.
  facts.speed = USB_SPEED_HIGH;
  EXPECT_FALSE(decide(bulkIn(2, bulkEp->handle, 512), *bulkEp));
  EXPECT_FALSE(stream(*bulkEp));
  EXPECT_EQ(readsOn(0x81), 0u);
}

TEST_F(ReadAhead, FirstRequestWaitsThenLargeReadsServeSmallerRequests) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Half of the stream's read size, so one read of 131072 bytes can serve two such requests.
  ASSERT_TRUE(decide(bulkIn(10, bulkEp->handle, 65536), *bulkEp));
  EXPECT_EQ(backEnd.pending(), std::set<std::uint32_t>{10});  // cancellable while it waits
  kernel.setSource(kNode, 131072);  // only now may the stream's read complete
  ASSERT_TRUE(backEnd.waitSent(1));
  auto s = stream(*bulkEp);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->requestSize, 131072u);
  EXPECT_EQ(s->openingIrp, 10u);
  EXPECT_TRUE(backEnd.pending().empty());  // answered: out of the pending table

  // The second half of the first read answers the next request at once.
  ASSERT_TRUE(decide(bulkIn(11, bulkEp->handle, 65536), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(2));
  std::vector<std::uint8_t> all;
  for (const auto& answer : backEnd.sent()) {
    EXPECT_EQ(answer->Status, 0);
    EXPECT_EQ(urbStatusOf(*answer), 0u);
    EXPECT_EQ(lengthOf(*answer), 65536u);
    const auto bytes = dataOf(*answer);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(all.size(), 131072u);
  // The answers were joined in the order sent, so a lost, repeated or swapped piece would break
  // the count at the index reported.
  for (std::size_t i = 0; i < all.size(); ++i)
    ASSERT_EQ(all[i], static_cast<std::uint8_t>(i)) << i;  // the source counts
}

TEST_F(ReadAhead, AShortReadEndsTheCopy) {
  ASSERT_NO_FATAL_FAILURE(open());
  loopback({10, 131072, 100});
  // The opening request takes the first (short) read alone.
  ASSERT_TRUE(decide(bulkIn(20, bulkEp->handle, 200000), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(1));
  // The request had room for 200000 bytes, but a read shorter than its 131072-byte buffer marks
  // the end of a transfer, so the 10 bytes are answered alone.
  EXPECT_EQ(lengthOf(*backEnd.sent()[0]), 10u);
  // Both later reads are in once the fourth read waits on the empty FIFO.
  ASSERT_TRUE(eventually([&] { return readsOn(0x81) == 4; }));
  ASSERT_TRUE(decide(bulkIn(21, bulkEp->handle, 200000), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(2));
  const auto answer = backEnd.sent()[1];
  // The full read of 131072 bytes does not end the copy, and the short one of 100 does: 131072 +
  // 100 = 131172.
  EXPECT_EQ(lengthOf(*answer), 131172u);
  const auto bytes = dataOf(*answer);
  ASSERT_EQ(bytes.size(), 131172u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 131072), pattern(131072, 1));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 131072, bytes.end()), pattern(100, 2));
}

TEST_F(ReadAhead, SmallerRequestsStopAtTheShortRead) {
  ASSERT_NO_FATAL_FAILURE(open());
  loopback({10, 131072, 100});
  ASSERT_TRUE(decide(bulkIn(30, bulkEp->handle, 65536), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(1));
  ASSERT_TRUE(eventually([&] { return readsOn(0x81) == 4; }));
  // Two requests drain the full read, 2 x 65536 = 131072, and the third gets the 100 bytes of the
  // short read.
  for (std::uint32_t irp = 31; irp <= 33; ++irp) ASSERT_TRUE(decide(bulkIn(irp, bulkEp->handle, 65536), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(4));
  const auto sent = backEnd.sent();
  EXPECT_EQ(lengthOf(*sent[1]), 65536u);
  EXPECT_EQ(lengthOf(*sent[2]), 65536u);
  EXPECT_EQ(lengthOf(*sent[3]), 100u);
  EXPECT_EQ(sent[3]->Irp, 33u);
}

TEST_F(ReadAhead, InterruptReportsArriveInOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  for (std::uint32_t irp = 40; irp < 60; ++irp)
    ASSERT_TRUE(decide(bulkIn(irp, interruptEp->handle, 8), *interruptEp));
  ASSERT_TRUE(backEnd.waitSent(20));
  std::uint32_t expected = 0;
  std::uint32_t irp = 40;
  for (const auto& answer : backEnd.sent()) {
    EXPECT_EQ(answer->Irp, irp++);
    ASSERT_EQ(lengthOf(*answer), 8u);
    // Each report starts with a 32-bit counter from 0. Matching it against the Irp order shows
    // that no report was dropped or given to the wrong request.
    EXPECT_EQ(tilo::le::get32(dataOf(*answer).data(), 0), expected++);
  }
}

TEST_F(ReadAhead, AnswersAreSentWithNoStreamLockHeld) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::atomic<int> sends{0}, free{0};
  backEnd.onSend = [&] {
    auto s = stream(*interruptEp);
    // A send without a stream is not counted, so the check for ten sends below would notice it.
    if (!s) return;
    ++sends;
    // Another thread must be able to take both locks while the send runs.
    std::thread other([&] {
      // The probe needs its own thread, because calling try_lock on a std::mutex that the calling
      // thread already owns is undefined.
      if (s->waitingMutex.try_lock()) {
        if (s->blocksMutex.try_lock()) {
          ++free;
          s->blocksMutex.unlock();
        }
        s->waitingMutex.unlock();
      }
    });
    // Joining inside the hook keeps the send in progress until the probe is done, and so ties the
    // result to that moment.
    other.join();
  };
  // All requests wait before the first report comes, so only the reaper
  // thread touches the stream while it sends.
  kernel.hold(kNode, 0x83, true);
  for (std::uint32_t irp = 100; irp < 110; ++irp)
    ASSERT_TRUE(decide(bulkIn(irp, interruptEp->handle, 8), *interruptEp));
  kernel.hold(kNode, 0x83, false);
  ASSERT_TRUE(backEnd.waitSent(10));
  // Equal counts matter: `free` rises only when both locks were available, so a single send under
  // either lock leaves it below 10.
  EXPECT_EQ(sends.load(), 10);
  EXPECT_EQ(free.load(), 10);
}

TEST_F(ReadAhead, AStallClearsTheHaltAndReadsOn) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Set before the stream exists, so its very first read meets the stall. The loopback data enters
  // through the OUT endpoint 0x01 and is not held up.
  kernel.halt(kNode, 0x81);
  loopback({64});
  ASSERT_TRUE(decide(bulkIn(50, bulkEp->handle, 512), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(1));
  const auto answer = backEnd.sent()[0];
  EXPECT_EQ(answer->Irp, 50u);
  EXPECT_EQ(dataOf(*answer), pattern(64, 0));
  // The request is answered with normal data, so the log is where the stall shows.
  EXPECT_TRUE(log.Contains("[S] stream: pipe was stalled (0x00/0x01)"));
  EXPECT_TRUE(stream(*bulkEp));
}

TEST_F(ReadAhead, NoDeviceEndsTheStreamAndWaitingRequestsStayUnanswered) {
  ASSERT_NO_FATAL_FAILURE(open());
  kernel.failCompletion(kNode, 1, -ENODEV);
  ASSERT_TRUE(decide(bulkIn(60, bulkEp->handle, 512), *bulkEp));
  // ENODEV is 19 on Linux, hence the -19 in the message.
  ASSERT_TRUE(eventually([&] { return log.Contains("[S] stream: URB failed with -19 (0x00/0x01)"); }));
  EXPECT_FALSE(stream(*bulkEp));
  // One read only: unlike a stall, a missing device is not retried.
  EXPECT_EQ(readsOn(0x81), 1u);
  EXPECT_TRUE(backEnd.sent().empty());
  // The next request decides again and opens a new stream.
  loopback({32});
  ASSERT_TRUE(decide(bulkIn(61, bulkEp->handle, 512), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(1));
  // The new stream's answer is the first one sent at all, so request 60 was not answered late
  // either.
  EXPECT_EQ(backEnd.sent()[0]->Irp, 61u);
}

TEST_F(ReadAhead, CancellingTheOpeningRequestEndsTheStreamWithACancelledAnswer) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(decide(bulkIn(70, bulkEp->handle, 512), *bulkEp));
  ASSERT_TRUE(decide(bulkIn(71, bulkEp->handle, 512), *bulkEp));
  // Two requests wait on a single read. The device has no data queued, so that read stays in
  // flight until the cancel.
  ASSERT_TRUE(eventually([&] { return kernel.pendingUrbs() == 1; }));
  // Request 70 opened the stream, so cancelling it ends the stream and also cancels 71, which
  // nobody asked to cancel.
  tilo::cancelStreamReads(deviceId, *bulkEp, 70);
  ASSERT_TRUE(backEnd.waitSent(2));
  for (const auto& answer : backEnd.sent()) {
    EXPECT_EQ(urbStatusOf(*answer), tilo::kUsbdCanceled);
    EXPECT_EQ(static_cast<std::uint32_t>(answer->Status), tilo::kStatusCancelled);
  }
  EXPECT_EQ(backEnd.sent()[0]->Irp, 70u);
  EXPECT_TRUE(backEnd.pending().empty());
  EXPECT_FALSE(stream(*bulkEp));
}

TEST_F(ReadAhead, BufferStaysBoundedWhileNobodyReads) {
  ASSERT_NO_FATAL_FAILURE(open());
  kernel.setSource(kNode, 131072);
  // Takes one byte of the first 131072-byte read and leaves 131071 buffered, so the next request
  // starts in the middle of a block.
  ASSERT_TRUE(decide(bulkIn(80, bulkEp->handle, 1), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(1));
  auto s = stream(*bulkEp);
  ASSERT_TRUE(s);
  const std::size_t limit = tilo::LinuxStreamContext::kMaxAheadBytes;
  // Reading stops once one more read would not fit.
  ASSERT_TRUE(eventually([&] { return !s->reading() && s->BufferedBytes() + s->requestSize > limit; }));
  // Taken while the stream is idle at its limit, so any later rise comes from the room that the
  // next request makes.
  const std::size_t reads = readsOn(0x81);
  EXPECT_LE(s->BufferedBytes(), limit);
  EXPECT_EQ(kernel.pendingUrbs(), 0u);

  // A consumer makes room and the stream reads again, up to the bound.
  ASSERT_TRUE(decide(bulkIn(81, bulkEp->handle, 131072), *bulkEp));
  ASSERT_TRUE(backEnd.waitSent(2));
  ASSERT_TRUE(eventually([&] { return readsOn(0x81) > reads && !s->reading(); }));
  EXPECT_LE(s->BufferedBytes(), limit);
  // What the consumers got continues the source's count.
  const auto second = dataOf(*backEnd.sent()[1]);
  // The rest of the first (full) read joined with the start of the next.
  ASSERT_EQ(second.size(), 131072u);
  // The first request took byte 0, so this answer starts at 1: 131071 bytes from the first read
  // and one from the second.
  for (std::size_t i = 0; i < second.size(); ++i)
    ASSERT_EQ(second[i], static_cast<std::uint8_t>(i + 1)) << i;
}

TEST_F(ReadAhead, ShortInterruptReadsAreBoundedByCount) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(decide(bulkIn(90, interruptEp->handle, 8), *interruptEp));
  ASSERT_TRUE(backEnd.waitSent(1));
  auto s = stream(*interruptEp);
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return !s->reading() && s->BufferedBlocks() >= tilo::LinuxStreamContext::kMaxAheadBlocks; }));
  // Reports are far smaller than the read size, so many blocks hold few bytes and the byte limit
  // alone would let them pile up. Equality also shows that the count is not overshot.
  EXPECT_EQ(s->BufferedBlocks(), tilo::LinuxStreamContext::kMaxAheadBlocks);
}

TEST_F(ReadAhead, ShutdownEndsEveryStreamOfTheBackEnd) {
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(decide(bulkIn(95, bulkEp->handle, 512), *bulkEp));
  ASSERT_TRUE(decide(bulkIn(96, interruptEp->handle, 8), *interruptEp));
  // The bulk read finds no data and stays in flight, while the interrupt stream may be between
  // reads, so a count of two is not certain.
  ASSERT_TRUE(eventually([&] { return kernel.pendingUrbs() >= 1; }));
  // The destructor makes these two calls again, so both must accept a proxy already closed and a
  // back end with no streams left.
  backEnd.proxy.close();
  tilo::endStreams(&backEnd);
  EXPECT_FALSE(stream(*bulkEp));
  EXPECT_FALSE(stream(*interruptEp));
}

}  // namespace
}  // namespace corvane::testing::usb
