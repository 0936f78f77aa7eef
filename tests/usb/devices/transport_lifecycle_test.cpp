// The transport's life: launch reports, the inactivity timer, the end of a
// connection without keep-device, byte transport replacement and the
// virtual device on the stand-in host controller.

#include <gtest/gtest.h>

#include <linux/usb/ch9.h>

#include <climits>

#include "core/semaphore.h"
#include "core/settings_global.h"
#include "testing/vhci/stand_in_controller.h"
#include "tests/support/temp_root.h"
#include "tests/usb/devices/transport_support.h"
#include "usb/devices/link_packet.h"
#include "usb/devices/transport_timings.h"
#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/driver.h"

namespace corvane::testing::link {
namespace {

namespace Link = USB::Link;

using Ptr = std::shared_ptr<USB::TiloUSBTransport>;

Ptr Make(unsigned id, std::shared_ptr<IO::Transport> io, TestDelegate& delegate,
         bool keepdev = false) {
  return std::static_pointer_cast<USB::TiloUSBTransport>(
      USB::Transport::Create(id, 0, keepdev, std::move(io), delegate.Shared(), delegate.loop()));
}

int LogCount(const std::string& needle) {
  int count = 0;
  for (const auto& line : Log().Lines()) count += line.find(needle) != std::string::npos ? 1 : 0;
  return count;
}

bool IsTerminationLogged() { return LogCount("Started stage#1 of Server termination") > 0; }

bool WaitUntilLogCount(const std::string& needle, int count) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (LogCount(needle) < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class Lifecycle : public ::testing::Test {
 protected:
  ShortTimings timings_;
  TranslatorDoubles doubles_;
  TestDelegate delegate_;
};

TEST_F(Lifecycle, IdleLinkAsksToDisconnectOnItsOwnLoopAndTrafficKeepsItAway) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(50, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(1));
  bool restarted = false;
  int seconds = 0;
  // Traffic for twice the time-out keeps the timer from firing.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(WriteAll(*pair.peer, Packet(6, 0)));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(delegate_.Count("disconnect"), 0);
  t->GetIdleTimeout(restarted, seconds);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(seconds, 1);
  t->GetIdleTimeout(restarted, seconds);
  EXPECT_FALSE(restarted);

  const auto report = delegate_.WaitFor("disconnect");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->id, 50u);
  EXPECT_EQ(report->thread, OwnLoopThread(*t));
  EXPECT_TRUE(WaitLog("Terminating connection due to inactivity..."));
  EXPECT_TRUE(WaitLog("Terminated connection due to timeout."));
  // The registry decides: the transport has not ended itself.
  EXPECT_EQ(delegate_.Count("terminated"), 0);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, IdleSecondsAreClampedAndZeroArmsNothing) {
  const std::pair<int, int> cases[] = {{0, 0}, {-5, 0}, {3000000, 2592000}, {2592000, 2592000}};
  for (const auto& [given, kept] : cases) {
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    Ptr t = Make(51, pair.transport, delegate_);
    ASSERT_TRUE(t->LaunchUSBClient(given));
    ASSERT_TRUE(WriteAll(*pair.peer, Packet(6, 0)));
    ASSERT_TRUE(WaitLog("Got RESET packet"));
    bool restarted = true;
    int seconds = -1;
    t->GetIdleTimeout(restarted, seconds);
    EXPECT_EQ(seconds, kept) << given;
    EXPECT_EQ(restarted, kept != 0) << given;
    EXPECT_TRUE(EndAndRelease(t, delegate_));
    Log().Clear();
  }
}

TEST_F(Lifecycle, ACutLinkEndsTheSharingSide) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  auto device = std::make_shared<FakeDevice>("USB/VID_1&PID_2", "1-9");
  Ptr t = Make(52, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBServer(device, 0));
  const auto launched = delegate_.WaitFor("launched");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->result, 0);
  EXPECT_EQ(launched->thread, delegate_.loopThread());
  EXPECT_EQ(device->owner.load(), static_cast<BaseDevice::Owner*>(t.get()));
  EXPECT_EQ(doubles_.For(t.get())->InitCalls(), 1);

  pair.peer->Close();
  const auto closed = delegate_.WaitFor("closed");
  const auto terminated = delegate_.WaitFor("terminated");
  ASSERT_TRUE(closed && terminated);
  EXPECT_EQ(closed->result, 0);
  EXPECT_EQ(closed->thread, delegate_.loopThread());
  EXPECT_EQ(terminated->result, 0);
  EXPECT_EQ(terminated->thread, OwnLoopThread(*t));
  EXPECT_EQ(device->owner.load(), nullptr);
  EXPECT_TRUE(doubles_.For(t.get())->IsShutDown());
  EXPECT_TRUE(EndAndRelease(t, delegate_));
  // Each report once, though the link's read error came after stage 1.
  EXPECT_EQ(delegate_.Count("closed"), 1);
  EXPECT_EQ(delegate_.Count("terminated"), 1);
}

TEST_F(Lifecycle, AFailedSendEndsTheConnection) {
  auto io = std::make_shared<ScriptedIo>();
  Ptr t = Make(53, io, delegate_);
  ASSERT_TRUE(t->LaunchUSBServer(std::make_shared<FakeDevice>("id", "1-9"), 0));
  ASSERT_TRUE(delegate_.WaitFor("launched"));
  io->Shutdown();
  std::mt19937 random(1);
  EXPECT_NE(doubles_.For(t.get())->Send(MakeRecord(1, 200, true, random)), 0);
  EXPECT_TRUE(delegate_.WaitFor("closed"));
  EXPECT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_TRUE(WaitLog("#UT no reconnect enabled - force disconnect"));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, AShortHeaderIsASocketError) {
  auto io = std::make_shared<ScriptedIo>();
  Ptr t = Make(54, io, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  ASSERT_TRUE(io->Answer("abc", 0));
  EXPECT_TRUE(WaitLog("socket error 0 or no data (3)"));
  EXPECT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, AByteTransportRefusingReadsEndsTheConnection) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  pair.transport->Shutdown();  // takes no reads any more
  Ptr t = Make(59, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  EXPECT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_TRUE(WaitLog("socket error 88 or no data (0)"));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, RetiredByteTransportsAreIgnoredAndStillCounted) {
  auto first = std::make_shared<ScriptedIo>();
  auto second = std::make_shared<ScriptedIo>();
  auto third = std::make_shared<ScriptedIo>();
  first->SetCounts(10, 20);
  second->SetCounts(100, 200);
  third->SetCounts(1000, 2000);
  Ptr t = Make(55, first, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  ASSERT_TRUE(first->WaitPending());
  EXPECT_TRUE(t->SetIoTransport(second, {}));
  EXPECT_FALSE(first->IsOpen());
  EXPECT_TRUE(t->SetIoTransport(third, {}));
  unsigned long long received = 0, sent = 0;
  t->GetStatistics(received, sent);
  EXPECT_EQ(received, 1110u);
  EXPECT_EQ(sent, 2220u);

  // A late header from the first byte transport changes nothing.
  ASSERT_TRUE(first->Answer(Packet(2, 0), 0));
  ASSERT_TRUE(second->Answer("", 104));
  // The current one still works.
  ASSERT_TRUE(third->Answer(Packet(6, 0), 0));
  EXPECT_TRUE(WaitLog("Got RESET packet"));
  EXPECT_FALSE(Log().Contains("Irp packet size error"));
  EXPECT_FALSE(Log().Contains("socket error"));
  EXPECT_EQ(delegate_.Count("terminated"), 0);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, KeepDeviceStoresWithoutLinkAndReplaysInNumberOrder) {
  Ptr t = Make(58, nullptr, delegate_, true);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  EXPECT_TRUE(WaitLog("there is no transport to read from"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t->sendReset(), 0);
  EXPECT_EQ(t->Sent().GetStat(), "[3]: 1, 2, 3");

  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  EXPECT_TRUE(t->SetIoTransport(pair.transport, {}));
  for (std::uint64_t n = 1; n <= 3; ++n)
    EXPECT_EQ(ReadExactly(*pair.peer, 24), Packet(13, 16, Le64(n) + Packet(6, 0)));
  ASSERT_TRUE(WriteAll(*pair.peer, Packet(14, 24, Le64(1) + Le64(2) + Le64(3))));
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (t->Sent().GetStat() != "<empty>" && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(t->Sent().GetStat(), "<empty>");
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, ADeviceBackInTimeGetsOneResetToThePeer) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  auto device = std::make_shared<FakeDevice>("USB/VID_1&PID_2&SN_A", "1-9");
  Ptr t = Make(64, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBServer(device, 0));
  ASSERT_TRUE(delegate_.WaitFor("launched"));
  int timedOut = 0;
  t->DeviceWasDetached([&] { ++timedOut; });
  t->DeviceWasDetached([&] { ++timedOut; });
  int warnings = 0;
  for (const auto& line : Log().Lines())
    warnings += line.find("RESET packet is scheduled already.") != std::string::npos ? 1 : 0;
  EXPECT_EQ(warnings, 1);

  device->SetDeviceID("USB/VID_1&PID_2&SN_B");  // came back under another id
  bool notClaimed = true;
  t->DeviceWasAttached(notClaimed);
  EXPECT_FALSE(notClaimed);
  EXPECT_EQ(device->GetDeviceID(), "USB/VID_1&PID_2&SN_A");
  EXPECT_TRUE(WaitLog("Canceled device attach timeout."));
  EXPECT_EQ(ReadExactly(*pair.peer, 8), Packet(6, 0));
  // A second return sends nothing more.
  t->DeviceWasAttached(notClaimed);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
  EXPECT_EQ(ReadExactly(*pair.peer, 1), "");
  EXPECT_EQ(timedOut, 0);
}

TEST_F(Lifecycle, TranslatorStartupFailureEndsTheSharingSideAfterItsLaunchReport) {
  TranslatorDoubles failing(5);
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(56, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBServer(std::make_shared<FakeDevice>("id", "1-9"), 0));
  const auto launched = delegate_.WaitFor("launched");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->result, 0);
  EXPECT_TRUE(delegate_.WaitFor("closed"));
  EXPECT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_EQ(failing.For(t.get())->InitCalls(), 0);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

TEST_F(Lifecycle, EnqueueAndDequeueNeedARunningTranslator) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(57, pair.transport, delegate_);
  vhci::urb::type urb{};
  EXPECT_EQ(t->enqueue(urb, {}), -2);
  EXPECT_FALSE(t->dequeue(1));
  ASSERT_TRUE(t->LaunchUSBClient(0));
  auto translator = doubles_.For(t.get());
  EXPECT_EQ(t->enqueue(urb, {}), 0);
  EXPECT_TRUE(t->dequeue(1));
  t->Terminate();
  ASSERT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_EQ(t->enqueue(urb, {}), -2);
  EXPECT_FALSE(t->dequeue(1));
  t->OwnLoop()->PerformSync([] {});
  EXPECT_EQ(translator->Enqueued(), 1);
  EXPECT_EQ(translator->Dequeued(), 1);
  EXPECT_EQ(Net::Get(57), t.get());
  EXPECT_TRUE(EndAndRelease(t, delegate_));
  // The last reference may go on another thread, which then runs the
  // destructor.
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (Net::Get(57) != nullptr && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Net::Get(57), nullptr);
}

// The controller's event thread hands URBs and cancellations over faster
// than the loop takes them: the translator sees them all, in order, and a
// URB it refuses comes back failed (the kernel would wait for it for good),
// while the accepted ones are the translator's to give back.
TEST_F(Lifecycle, URBsAndCancellationsReachTheTranslatorInOrderARefusedOneComesBackFailed) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(58, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  auto translator = doubles_.For(t.get());
  translator->Refuse({7, 64});
  std::mutex mutex;
  std::vector<std::pair<unsigned long long, int>> givenBack;
  const Net::Giveback giveback = [&](const vhci::urb::type& urb) {
    std::lock_guard<std::mutex> lock(mutex);
    givenBack.emplace_back(urb.handle, urb.status);
  };
  std::vector<long long> expected;
  std::thread controller([&] {
    for (unsigned long long handle = 1; handle <= 200; ++handle) {
      vhci::urb::type urb{};
      urb.handle = handle;
      EXPECT_EQ(t->enqueue(urb, giveback), 0);
      expected.push_back(static_cast<long long>(handle));
      if (handle % 10 == 0) {
        EXPECT_TRUE(t->dequeue(handle - 5));
        expected.push_back(-static_cast<long long>(handle - 5));
      }
    }
  });
  controller.join();
  t->OwnLoop()->PerformSync([] {});
  EXPECT_EQ(translator->Calls(), expected);
  {
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<std::pair<unsigned long long, int>> failed{{7, vhci::urb::error},
                                                                 {64, vhci::urb::error}};
    EXPECT_EQ(givenBack, failed);
  }
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// The attaching side on the stand-in host controller.
class VirtualDevice : public Lifecycle {
 protected:
  VirtualDevice() {
    previous_ = vhci::setControllerDevice(&controller_);
    EXPECT_EQ(USB::Driver::Startup(), 0);
  }
  ~VirtualDevice() override {
    USB::Driver::Shutdown();
    vhci::setControllerDevice(previous_);
  }

  bool AnyPortConnected() {
    for (int port = 1; port <= 32; ++port)
      if (controller_.portState(port).status & 0x0001) return true;
    return false;
  }
  // Whether every port of the stand-in controller is empty, given time for
  // a removal under way.
  bool NothingPluggedIn() {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (AnyPortConnected() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
    return !AnyPortConnected();
  }

  StandInController controller_;
  vhci::ControllerDevice* previous_ = nullptr;
};

TEST_F(VirtualDevice, TheSpeedCallbackPlugsItInOnce) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(60, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  auto translator = doubles_.For(t.get());
  translator->ReportSpeed(USB_SPEED_HIGH);
  const auto launched = delegate_.WaitFor("launched");
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->result, 0);
  EXPECT_TRUE(WaitLog("Virtual device created."));
  EXPECT_TRUE(controller_.waitEnumeration(1, Enumeration::kRunning, kWait));
  EXPECT_GT(controller_.portRequestCount(), 0u);

  translator->ReportSpeed(USB_SPEED_HIGH);
  EXPECT_TRUE(WaitLog("Virtual device already created."));

  // A cut link ends the connection, unplugging the device first.
  const auto before = controller_.portRequestCount();
  pair.peer->Close();
  const auto closed = delegate_.WaitFor("closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->result, 0);
  ASSERT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_GT(controller_.portRequestCount(), before);
  EXPECT_EQ(delegate_.Count("launched"), 1);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
  EXPECT_TRUE(controller_.violations().empty());
}

TEST_F(VirtualDevice, SpeedZeroAndARefusedPortReachTheLaunchReport) {
  {
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    Ptr t = Make(61, pair.transport, delegate_);
    ASSERT_TRUE(t->LaunchUSBClient(0));
    doubles_.For(t.get())->ReportSpeed(0);
    const auto launched = delegate_.WaitFor("launched");
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->result, 22);
    EXPECT_TRUE(WaitLog("failed to query device speed."));
    EXPECT_TRUE(EndAndRelease(t, delegate_));
  }
  {
    controller_.refusePortState(EIO);
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    Ptr t = Make(62, pair.transport, delegate_);
    ASSERT_TRUE(t->LaunchUSBClient(0));
    doubles_.For(t.get())->ReportSpeed(USB_SPEED_FULL);
    const auto launched = delegate_.WaitFor("launched", kWait, 2);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->result, EIO);
    EXPECT_TRUE(EndAndRelease(t, delegate_));
  }
}

TEST_F(VirtualDevice, RemovalBeforeCreationAndTwice) {
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(63, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  int calls = 0;
  int result = -1;
  EXPECT_FALSE(t->RemoveVirtualDevice([&](int r) {
    ++calls;
    result = r;
  }));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(WaitLog("Virtual device was not ever created."));

  Core::Semaphore created;
  EXPECT_TRUE(t->CreateVirtualDevice(USB_SPEED_HIGH, [&](int) { created.Signal(); }));
  ASSERT_TRUE(created.Wait(10000));
  Core::Semaphore removed;
  EXPECT_TRUE(t->RemoveVirtualDevice([&](int) { removed.Signal(); }));
  ASSERT_TRUE(removed.Wait(10000));
  calls = 0;
  EXPECT_FALSE(t->RemoveVirtualDevice([&](int) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(WaitLog("Virtual device already removed."));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// A thread held at a racing line of the virtual device while the connection
// ends: a creation's start, the device just plugged in, its launch report on
// the way. In every order the end leaves no device plugged in, reports its
// end once and no launch after it.
TEST_F(VirtualDevice, AnEndRacingTheCreationLeavesNothingPluggedIn) {
  struct Row {
    const char* line;
    unsigned id;
    const char* before;  // what the end logs while the thread is held
  } rows[] = {
      {"create", 70, "Stage#2 of Client termination complete."},
      {"plugged", 71, "it is removed once plugged in."},
      {"launched", 72, "Stage#2 of Client termination complete."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Log().Clear();
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    Ptr t = Make(row.id, pair.transport, delegate_);
    ASSERT_TRUE(t->LaunchUSBClient(0));
    const int launched = delegate_.Count("launched");
    const int terminated = delegate_.Count("terminated");
    Core::Semaphore reached, go;
    USB::TiloUSBTransport::SetRaceHookForTest([&, line = std::string(row.line)](const char* at) {
      if (line != at) return;
      reached.Signal();
      go.Wait(30000);
    });
    std::thread speed([&] { doubles_.For(t.get())->ReportSpeed(USB_SPEED_HIGH); });
    const bool held = reached.Wait(10000);
    if (held) {
      t->Terminate();
      EXPECT_TRUE(WaitLog(row.before));
    }
    go.Signal();
    speed.join();
    USB::TiloUSBTransport::SetRaceHookForTest(nullptr);
    ASSERT_TRUE(held);
    ASSERT_TRUE(delegate_.WaitFor("terminated", kWait, terminated + 1));
    // What the held thread queued has run by now.
    t->OwnLoop()->PerformSync([] {});
    delegate_.loop()->PerformSync([] {});
    EXPECT_TRUE(NothingPluggedIn()) << "a device is left plugged in";
    EXPECT_EQ(delegate_.Count("terminated"), terminated + 1);
    if (std::string(row.line) != "plugged") {
      EXPECT_EQ(delegate_.Count("launched"), launched) << "a launch after the end is reported";
    }
    EXPECT_TRUE(EndAndRelease(t, delegate_));
    controller_.takeViolations();
  }
}

// A shared device away longer than "wait_device_timeout": the transport
// ends first, then the caller hears of the time-out.
TEST_F(Lifecycle, ADeviceAwayTooLongEndsTheConnectionThenTellsTheCaller) {
  ASSERT_TRUE(Settings::Global::Set("wait_device_timeout", 1));
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(65, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_2", "1-8"), 0));
  ASSERT_TRUE(delegate_.WaitFor("launched"));
  Core::Semaphore timedOut;
  std::atomic<int> terminatedFirst{-1};
  t->DeviceWasDetached([&] {
    terminatedFirst = IsTerminationLogged() ? 1 : 0;
    timedOut.Signal();
  });
  ASSERT_TRUE(timedOut.Wait(10000));
  EXPECT_EQ(terminatedFirst, 1);
  EXPECT_TRUE(delegate_.WaitFor("terminated"));
  EXPECT_TRUE(delegate_.WaitFor("closed"));
  EXPECT_TRUE(EndAndRelease(t, delegate_));
  Settings::Global::Set("wait_device_timeout", 10);
}

// The wait for a shared device's return, from "wait_device_timeout" in
// seconds: a negative value reads as the default, large ones do not wrap.
TEST(WaitDeviceTimeout, ReadsSecondsWithNegativesAsTheDefault) {
  TempRoot root;
  EXPECT_EQ(USB::WaitDeviceTimeoutMs(), 10000);  // missing
  struct Row {
    int seconds;
    std::int64_t ms;
  };
  for (const Row row : {Row{1, 1000}, Row{0, 0}, Row{-1, 10000}, Row{-10, 10000},
                        Row{INT_MIN, 10000}, Row{INT_MAX, std::int64_t{INT_MAX} * 1000}}) {
    SCOPED_TRACE(row.seconds);
    ASSERT_TRUE(Settings::Global::Set("wait_device_timeout", row.seconds));
    EXPECT_EQ(USB::WaitDeviceTimeoutMs(), row.ms);
  }
}

// A reset packet makes the attaching side unplug its virtual device and
// run the start sequence again, also when the removal never completes; the
// sharing side only logs it.
TEST_F(VirtualDevice, AResetPacketPlugsTheVirtualDeviceInAgain) {
  TranslatorDoubles doubles(0, USB_SPEED_HIGH);
  // Each row's transport has an id of its own: the end of the row before may
  // still be reported while the next row runs.
  struct Row {
    const char* name;
    unsigned id;
    bool refuseRemoval;
  };
  const auto terminated = [this](unsigned id) {
    int count = 0;
    for (const Report& report : delegate_.Reports())
      count += report.kind == "terminated" && report.id == id;
    return count;
  };
  for (const Row& row : {Row{"removed", 66, false}, Row{"removal refused", 69, true}}) {
    SCOPED_TRACE(row.name);
    Log().Clear();
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    Ptr t = Make(row.id, pair.transport, delegate_);
    const int before = delegate_.Count("launched");
    ASSERT_TRUE(t->LaunchUSBClient(0));
    const auto launched = delegate_.WaitFor("launched", kWait, before + 1);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->result, 0);
    const int enumerations = static_cast<int>(controller_.portRequestCount());
    if (row.refuseRemoval) controller_.refusePortState(EIO);
    ASSERT_TRUE(WriteAll(*pair.peer, Packet(6, 0)));
    EXPECT_TRUE(WaitLog("Got RESET packet"));
    const auto again = delegate_.WaitFor("launched", kWait, before + 2);
    ASSERT_TRUE(again);
    if (!row.refuseRemoval) {
      EXPECT_EQ(again->result, 0);
      EXPECT_TRUE(controller_.waitEnumeration(1, Enumeration::kRunning, kWait));
    }
    EXPECT_GT(static_cast<int>(controller_.portRequestCount()), enumerations);
    EXPECT_EQ(terminated(row.id), 0);
    EXPECT_TRUE(EndAndRelease(t, delegate_));
    controller_.takeViolations();
  }

  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(67, pair.transport, delegate_);
  const int before = delegate_.Count("launched");
  ASSERT_TRUE(t->LaunchUSBServer(std::make_shared<FakeDevice>("USB/VID_1&PID_2", "1-8"), 0));
  ASSERT_TRUE(delegate_.WaitFor("launched", kWait, before + 1));
  const int launched = delegate_.Count("launched");
  ASSERT_TRUE(WriteAll(*pair.peer, Packet(6, 0)));
  EXPECT_TRUE(WaitLog("Got RESET packet"));
  ASSERT_TRUE(WriteAll(*pair.peer, Packet(6, 0)));
  EXPECT_TRUE(WaitUntilLogCount("Got RESET packet", 2));
  EXPECT_EQ(delegate_.Count("launched"), launched);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
}

// The attaching side ends once also when its virtual device's removal never
// completes: stage 2 runs after the forced wait.
TEST_F(VirtualDevice, AnEndWithoutTheRemovalsAnswerRunsStageTwoOnce) {
  TranslatorDoubles doubles(0, USB_SPEED_HIGH);
  TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
  Ptr t = Make(68, pair.transport, delegate_);
  ASSERT_TRUE(t->LaunchUSBClient(0));
  ASSERT_TRUE(delegate_.WaitFor("launched"));
  controller_.refusePortState(EIO);
  t->Terminate();
  const auto terminated = delegate_.WaitFor("terminated");
  ASSERT_TRUE(terminated);
  EXPECT_EQ(terminated->thread, OwnLoopThread(*t));
  std::this_thread::sleep_for(400ms);  // a second stage 2 would report by now
  EXPECT_EQ(delegate_.Count("terminated"), 1);
  EXPECT_LE(delegate_.Count("closed"), 1);
  EXPECT_TRUE(EndAndRelease(t, delegate_));
  controller_.takeViolations();
}

// The user's disconnect of a link whose peer stopped reading, on either
// side: the own loop sits in a write the peer never takes, and the end must
// not wait behind it for the write deadline.
TEST_F(VirtualDevice, ADisconnectBehindAWriteThePeerNeverTakesEndsWithoutWaitingForTheDeadline) {
  // Far beyond the bound below, so that only a cut write ends in time.
  constexpr auto kDeadline = 120s;
  // The termination's own time (stage 2 forced after 10 s), generous for a
  // loaded machine: the test's timings force it after 300 ms.
  constexpr auto kTermination = 10s;
  struct Row {
    const char* side;
    unsigned id;
    bool sharing;
  };
  for (const Row& row : {Row{"sharing", 61, true}, Row{"attaching", 62, false}}) {
    SCOPED_TRACE(row.side);
    const int64_t saved = IO::Transport::GetDefaultWriteTimeout();
    IO::Transport::SetDefaultWriteTimeout(std::chrono::milliseconds(kDeadline).count());
    TransportPair pair = MakeRawLink(LinkKind::kSocketPair);
    IO::Transport::SetDefaultWriteTimeout(saved);
    auto device = std::make_shared<FakeDevice>("USB/VID_1&PID_2", "1-9");
    Ptr t = Make(row.id, pair.transport, delegate_);
    const int launched = delegate_.Count("launched");
    const int terminated = delegate_.Count("terminated");
    if (row.sharing) {
      ASSERT_TRUE(t->LaunchUSBServer(device, 0));
    } else {
      ASSERT_TRUE(t->LaunchUSBClient(0));
      doubles_.For(t.get())->ReportSpeed(USB_SPEED_HIGH);
    }
    ASSERT_TRUE(delegate_.WaitFor("launched", kWait, launched + 1));
    if (!row.sharing) {
      ASSERT_TRUE(controller_.waitEnumeration(1, Enumeration::kRunning, kWait));
      ASSERT_TRUE(AnyPortConnected());
    }
    // The peer reads nothing: the transport's own loop writes until the
    // socket is full and its write waits.
    std::shared_ptr<TranslatorDouble> engine = doubles_.For(t.get());
    auto writing = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(t->OwnLoop()->Perform([engine, writing] {
      std::mt19937 random(3);
      *writing = true;
      for (uint32_t irp = 1; irp <= 4096; ++irp)
        if (engine->Send(MakeRecord(irp, 16384, false, random)) != 0) break;
    }));
    while (!*writing) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // into the write that waits (a shorter one tests less)
    const auto asked = std::chrono::steady_clock::now();
    t->Terminate();  // the user's disconnect
    ASSERT_TRUE(delegate_.WaitFor("terminated", kDeadline + 30s, terminated + 1))
        << "the disconnect waits on a write the peer never takes";
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kTermination);
    EXPECT_TRUE(WaitLog("Cutting the link under a write in progress"));
    if (row.sharing)
      EXPECT_EQ(device->owner.load(), nullptr);
    else
      EXPECT_TRUE(NothingPluggedIn()) << "a device is left plugged in";
    // The loop's writing task has ended, so that its reference goes.
    t->OwnLoop()->PerformSync([] {});
    EXPECT_TRUE(EndAndRelease(t, delegate_));
    controller_.takeViolations();
    Log().Clear();
  }
}

}  // namespace
}  // namespace corvane::testing::link
