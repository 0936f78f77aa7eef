/*
 * Drives a Daemon on a work loop of its own, with fake sessions and components that mostly report
 * to one shared journal. A test prepares account records or settings, builds the daemon with
 * MakeDaemon, then starts it on the loop or calls its entry points directly. Results are read from
 * the journal, the service log and the stored settings. As sessions and components push to the
 * same journal, the order of its lines shows the order of the daemon's steps. The control port is
 * real: clients reach it over loopback.
 */
#include "service/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "core/semaphore.h"
#include "core/settings_global.h"
#include "core/tools.h"
#include "core/work_loop.h"
#include "service/control_host.h"
#include "tests/service/control_client.h"
#include "tests/service/recording_session.h"
#include "tests/service/service_fixture.h"
#include "tests/support/loopback.h"

namespace corvane {
namespace {

using testing::ControlClient;
using testing::FreeLoopbackPort;
using testing::RecordingSessions;
using testing::ServiceLog;
using testing::ServiceRootFixture;

// Only the id tells two of these devices apart; location and HID answer are the same for each, so
// a test on the device map depends on ids alone.
class FakeDevice : public BaseDevice {
 public:
  explicit FakeDevice(std::string id) : id_(std::move(id)) {}
  std::string GetDeviceID() override { return id_; }
  void SetDeviceID(const std::string& id) override { id_ = id; }
  bool IsHID() const override { return false; }
  std::string GetLocation() override { return "1-1"; }

 private:
  std::string id_;
};

// Each id serves as both map key and the device's own id. An empty list gives an empty map, which
// is how the tests report that nothing is plugged in.
Devices MakeDevices(std::initializer_list<const char*> ids) {
  Devices devices;
  for (const char* id : ids) devices[id] = std::make_shared<FakeDevice>(id);
  return devices;
}

class DaemonTest : public ::testing::Test, public ServiceRootFixture {
 protected:
  DaemonTest() {
    loop_ = Core::WorkLoop::Create("daemon-test");
    loop_->Launch(1);
    // Set before a daemon exists, so its control host starts on a port that was free a moment ago.
    // Tests that need a busy port overwrite the setting before they start the daemon.
    Settings::Global::Set("gui_port", std::to_string(FreeLoopbackPort()));
  }
  ~DaemonTest() override {
    // Reset runs on the loop and is waited for, so it has to come before Terminate. The pointer is
    // null when a test made no daemon or has already destroyed it; a test that called Reset but
    // kept the daemon gets a second Reset here.
    if (daemon_) loop_->PerformSync([this] { daemon_->Reset(); });
    loop_->Terminate(true);
  }

  // Builds the daemon without starting it; StartOnLoop does that. The fixture keeps ownership, so
  // the returned reference lasts until daemon_ is reset or replaced. A nonzero driver_result makes
  // the USB driver startup fail.
  Daemon& MakeDaemon(int driver_result = 0, int64_t spacing_ms = 1000, int64_t retry_ms = 1000) {
    Daemon::Options options;
    options.loop = loop_;
    options.create_session = sessions_.Factory();
    options.session_spacing_ms = spacing_ms;
    options.port_retry_ms = retry_ms;
    // The callbacks capture the journal object itself through this reference, so they stay valid
    // after MakeDaemon has returned.
    auto& journal = sessions_.journal;
    options.components.usb_driver_startup = [&journal, driver_result] {
      journal.Push("component usb startup");
      return driver_result;
    };
    options.components.usb_driver_shutdown = [&journal] { journal.Push("component usb shutdown"); };
    // Writes no journal line, so the expected component lines hold only USB and net entries.
    options.components.com_driver_startup = [] { return 0; };
    options.components.net_info_launch = [&journal] {
      journal.Push("component net launch");
      return true;
    };
    options.components.net_info_terminate = [&journal] { journal.Push("component net terminate"); };
    // The callback is dropped, so no hotplug event comes from here; tests call DevicesChanged
    // themselves.
    options.components.usb_notifications_setup = [](Daemon::DevicesCallback) {};
    daemon_ = std::make_unique<Daemon>(std::move(options));
    return *daemon_;
  }

  bool StartOnLoop() {
    bool started = false;
    // PerformSync returns only after the task has run, which makes it sound to capture the local
    // flag by reference and to read it on the next line.
    loop_->PerformSync([&] { started = daemon_->Start(); });
    return started;
  }

  // Runs after every delayed operation due within `delay_ms` from now.
  void DrainDelayed(int64_t delay_ms) {
    Core::Semaphore done;
    loop_->PerformAfter(delay_ms, [&] { done.Signal(); });
    // The extra 20 seconds are a margin for a slow machine; normally the wait lasts about
    // delay_ms. A failed ASSERT leaves only this helper, not the calling test.
    ASSERT_TRUE(done.Wait(delay_ms + 20000));
  }

  Core::WorkLoop::Ptr loop_;
  RecordingSessions sessions_;
  // Declared after sessions_ and so destroyed before it: the daemon's callbacks refer to the
  // journal inside sessions_.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, AccountsWithIdentityGetSessionsOneSecondApartAndResetEndsThemInOrder) {
  AddRecord("a@x", "identity-a");
  AddRecord("b@x", "");
  AddRecord("c@x", "identity-c");
  MakeDaemon();
  // Taken before the start, so the second session's delay, counted from its scheduling, cannot
  // come out short. The gap between the two entries could: if the first ran 40 ms late and the
  // second on time at 1000 ms, it would be only 960 ms.
  const int64_t started = Core::Tools::SteadyTime();
  ASSERT_TRUE(StartOnLoop());
  EXPECT_TRUE(ServiceLog().Contains("Launch of 2 Sessions was scheduled."));
  ASSERT_TRUE(sessions_.journal.WaitFor("create c@x"));
  // -1 means not seen, so a missing entry fails the checks after the loop.
  int64_t first = -1, second = -1;
  for (const auto& entry : sessions_.journal.Entries()) {
    if (entry.line == "create a@x") first = entry.at_ms;
    if (entry.line == "create c@x") second = entry.at_ms;
    EXPECT_NE(entry.line, "create b@x");
  }
  ASSERT_GE(first, 0);
  // The first runs once the start task has ended, the second a second after
  // it was scheduled.
  EXPECT_LE(first, second);
  EXPECT_GE(second - started, 1000);

  // The daemon is destroyed as well, so the fixture's destructor finds no daemon and adds no
  // second Reset.
  loop_->PerformSync([this] { daemon_->Reset(); });
  daemon_.reset();
  std::vector<std::string> tail;
  for (const auto& line : sessions_.journal.Lines()) {
    // rfind with position 0 tests for a prefix. Creation lines are left out, as only the
    // components and the session ends are compared.
    if (line.rfind("terminate", 0) == 0 || line.rfind("component", 0) == 0) tail.push_back(line);
  }
  // Sessions end in the set's order (by address).
  ASSERT_EQ(tail.size(), 6u);
  // Only the two middle entries are sorted. That hides the order between sessions, yet a session
  // ended after a component shutdown would still land in the wrong place and fail.
  std::sort(tail.begin() + 2, tail.begin() + 4);
  const std::vector<std::string> expected = {
      "component usb startup", "component net launch", "terminate a@x",
      "terminate c@x",         "component usb shutdown", "component net terminate"};
  EXPECT_EQ(tail, expected);
}

TEST_F(DaemonTest, NoAccountsStillServesTheControlPort) {
  MakeDaemon();
  ASSERT_TRUE(StartOnLoop());
  EXPECT_TRUE(ServiceLog().Contains("No Sessions to launch."));
  ControlClient client;
  // stoi throws on empty text, so this also requires the control host to have its port by the time
  // Start returns.
  ASSERT_TRUE(client.Connect(std::stoi(daemon_->ControlPort())));
  EXPECT_FALSE(client.WaitForCommand("request_login").isNull());
}

TEST_F(DaemonTest, AClientBeforeItsAccountsDelayedStartLeavesOneSession) {
  AddRecord("a@x", "identity-a");
  Settings::User::Ptr late = AddRecord("b@x", "identity-b");
  MakeDaemon();
  ASSERT_TRUE(StartOnLoop());
  // Creates b@x's session at once, while its delayed start is still waiting in the loop.
  daemon_->ControlClientConnected(late, nullptr);
  EXPECT_EQ(sessions_.journal.Count("create b@x"), 1u);
  // Waits until that delayed start has had its turn; a second session made by it would raise the
  // count checked next.
  DrainDelayed(1000);
  EXPECT_EQ(sessions_.journal.Count("create b@x"), 1u);
  EXPECT_EQ(sessions_.journal.Count("client b@x"), 1u);
}

TEST_F(DaemonTest, TwoClientsOfOneAccountShareItsSession) {
  Settings::User::Ptr record = AddRecord("a@x", "identity-a");
  MakeDaemon();
  // Start was not called: a client can bring its account's session into being without it, here
  // from the test's own thread.
  daemon_->ControlClientConnected(record, nullptr);
  // The record is looked up again by title, so the test does not rely on handing over the same
  // variable twice.
  daemon_->ControlClientConnected(Settings::User::Get(record->title, ""), nullptr);
  EXPECT_EQ(sessions_.journal.Count("create a@x"), 1u);
  EXPECT_EQ(sessions_.journal.Count("client a@x"), 2u);
  EXPECT_NE(daemon_->FindUserSession(record), nullptr);
}

TEST_F(DaemonTest, AClientWithoutIdentityGetsNoSession) {
  Settings::User::Ptr record = AddRecord("a@x", "");
  MakeDaemon();
  daemon_->ControlClientConnected(record, nullptr);
  EXPECT_EQ(sessions_.journal.Count("create a@x"), 0u);
  EXPECT_TRUE(ServiceLog().Contains("Bad arguments"));
  EXPECT_TRUE(ServiceLog().Contains("Unable to create Session 'a@x'"));
}

TEST_F(DaemonTest, LogoutStoresTheReasonClearsTheIdentityAndRemovesTheSession) {
  Settings::User::Ptr record = AddRecord("a@x", "identity-a");
  MakeDaemon();
  ASSERT_NE(daemon_->StartSession(record), nullptr);
  auto session = sessions_.made.front();
  // Plays a logout arriving through the session's own callback. The sync call makes the removal
  // complete before the checks below.
  loop_->PerformSync([&] { session->on_logout(record, "bad_version"); });

  EXPECT_EQ(sessions_.journal.Count("terminate a@x"), 1u);
  EXPECT_EQ(daemon_->FindUserSession(record), nullptr);
  EXPECT_EQ(Settings::User::GetLogoutReason(record->title), "bad_version");
  {
    // The record's fields are read under its mutex, in a block so that the lock is not held over
    // the calls that follow. The email stays: a logout clears the identity and the nick, not the
    // account's address.
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    EXPECT_EQ(record->ident, "");
    EXPECT_EQ(record->team_nick, "");
    EXPECT_EQ(record->email, "a@x");
  }
  // The cleared values must also be in the stored settings, or a later start would find the old
  // identity. The default "" lets a removed member pass as well as an empty one.
  const Json::Value stored = Settings::User::GetUserInfo(record->title, "a@x");
  EXPECT_EQ(stored.get("ident", "").asString(), "");
  EXPECT_EQ(stored.get("team_nick", "").asString(), "");
  EXPECT_TRUE(ServiceLog().Contains("Session and Identity 'a@x' removed."));

  // A repeated logout finds no session: it is logged and ends nothing a second time.
  loop_->PerformSync([&] { daemon_->SessionLoggedOut(record, "again"); });
  EXPECT_TRUE(ServiceLog().Contains("Session 'a@x' logged out and already removed."));
  EXPECT_EQ(sessions_.journal.Count("terminate a@x"), 1u);

  // With the identity gone the client gets no new session; the one creation counted is that of
  // StartSession above.
  daemon_->ControlClientConnected(record, nullptr);
  EXPECT_EQ(sessions_.journal.Count("create a@x"), 1u);
}

TEST_F(DaemonTest, TheDeviceMapReachesEverySessionAlsoOneMadeLater) {
  Settings::User::Ptr a = AddRecord("a@x", "identity-a");
  Settings::User::Ptr b = AddRecord("b@x", "identity-b");
  MakeDaemon();
  // No session exists yet, so the daemon has to keep this map and give it to each session it makes
  // afterwards.
  daemon_->DevicesChanged(MakeDevices({"USB/VID_1234&PID_0001&REV_0100", "COM/ttyS0"}));
  ASSERT_NE(daemon_->StartSession(a), nullptr);
  ASSERT_NE(daemon_->StartSession(b), nullptr);
  // An empty map is passed on too, seen as lines that end after the address; otherwise sessions
  // would go on listing unplugged devices.
  daemon_->DevicesChanged(MakeDevices({}));
  const std::vector<std::string> expected = {
      "create a@x", "devices a@x COM/ttyS0,USB/VID_1234&PID_0001&REV_0100",
      "create b@x", "devices b@x COM/ttyS0,USB/VID_1234&PID_0001&REV_0100",
      "devices a@x ", "devices b@x "};
  std::vector<std::string> lines = sessions_.journal.Lines();
  ASSERT_EQ(lines.size(), expected.size());
  std::sort(lines.begin() + 4, lines.end());  // the set's order is by address
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(ServiceLog().Contains("  COM/ttyS0"));
  EXPECT_TRUE(ServiceLog().Contains("Looks like there are no USB devices attached"));
}

// A session slow to take a device list holds up neither the daemon's other
// work nor its other callers: the list is handed over outside its lock.
TEST_F(DaemonTest, ASessionSlowToTakeTheDeviceListHoldsUpNoOtherCaller) {
  Settings::User::Ptr a = AddRecord("a@x", "identity-a");
  MakeDaemon();
  ASSERT_NE(daemon_->StartSession(a), nullptr);
  // The first semaphore tells the test that the update is in progress, the second lets the update
  // finish.
  Core::Semaphore inside, release;
  {
    std::lock_guard<std::mutex> lock(sessions_.mutex);
    sessions_.made.back()->on_devices = [&] {
      inside.Signal();
      release.Wait(30000);
    };
  }
  std::thread hotplug([&] { daemon_->DevicesChanged(MakeDevices({"USB/1"})); });
  ASSERT_TRUE(inside.Wait(10000));
  // Asked from another thread, so a blocked call shows as a timeout instead of hanging the test.
  auto port = std::async(std::launch::async, [&] { return daemon_->ControlPort(); });
  // Decided before the release, as afterwards the lock would be free in either case. The 10
  // seconds allowed here are less than the 30 the hook waits, so an answer in time came while the
  // session was still busy.
  const bool answered = port.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.Signal();
  hotplug.join();
  EXPECT_TRUE(answered) << "the daemon's lock was held across the session's update";
}

// Once the service stops, no session is started, also by a client handed
// over at that moment.
TEST_F(DaemonTest, NoSessionStartsOnceTheServiceStopped) {
  Settings::User::Ptr a = AddRecord("a@x", "identity-a");
  MakeDaemon();
  loop_->PerformSync([this] { daemon_->Reset(); });
  // This daemon was never started, so the refusal comes from Reset alone.
  EXPECT_EQ(daemon_->StartSession(a), nullptr);
  EXPECT_EQ(sessions_.journal.Count("create a@x"), 0u);
}

TEST_F(DaemonTest, ARefusedClientIsNotKept) {
  Settings::User::Ptr record = AddRecord("a@x", "identity-a");
  sessions_.accept_clients = false;
  MakeDaemon();
  daemon_->ControlClientConnected(record, nullptr);
  EXPECT_TRUE(ServiceLog().Contains("Failed to add Control client to Session 'a@x'"));
}

struct DriverCase {
  // Null leaves the setting absent. With "1" the USB startup is not called at all, so a failing
  // driver_result then logs nothing.
  const char* moduless;
  int driver_result;
  size_t startups;
  size_t failure_lines;
};

class DaemonDriverTest : public DaemonTest, public ::testing::WithParamInterface<DriverCase> {};

TEST_P(DaemonDriverTest, AMissingHostControllerIsLoggedOnceAndTheStartGoesOn) {
  const DriverCase& c = GetParam();
  if (c.moduless) Settings::Global::Set("moduless", c.moduless);
  MakeDaemon(c.driver_result);
  // A failed driver startup does not fail Start, and the control port is still served below.
  ASSERT_TRUE(StartOnLoop());
  EXPECT_EQ(sessions_.journal.Count("component usb startup"), c.startups);
  size_t failures = 0;
  for (const auto& line : ServiceLog().Lines())
    failures += line.find("Failed to launch USB::Driver: ") != std::string::npos;
  EXPECT_EQ(failures, c.failure_lines);
  ControlClient client;
  ASSERT_TRUE(client.Connect(std::stoi(daemon_->ControlPort())));
  EXPECT_FALSE(client.WaitForCommand("request_login").isNull());
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonDriverTest,
                         ::testing::Values(DriverCase{nullptr, 0, 1, 0},
                                           DriverCase{nullptr, 19, 1, 1},
                                           DriverCase{"1", 19, 0, 0}));

TEST_F(DaemonTest, ABusyControlPortIsRetriedOnAnotherWrittenBack) {
  int busy = 0;
  // Fills in the port it listens on and keeps it occupied until the listener is closed.
  const int listener = testing::ListenLoopback(busy);
  ASSERT_GE(listener, 0);
  Settings::Global::Set("gui_port", std::to_string(busy));
  MakeDaemon(0, 1000, 10);
  ASSERT_TRUE(StartOnLoop());
  // Start succeeds even though the port is taken, and the retries go on in the loop. With 10 ms
  // between them this poll, at most about 20 seconds, normally ends early.
  for (int i = 0; i < 2000 && daemon_->ControlPort().empty(); ++i) ::usleep(10000);
  const std::string port = daemon_->ControlPort();
  ::close(listener);
  ASSERT_FALSE(port.empty());
  EXPECT_NE(port, std::to_string(busy));
  EXPECT_GE(std::stoi(port), 10000);
  EXPECT_LT(std::stoi(port), 50000);
  // The new port is stored so that clients reading gui_port find the service.
  EXPECT_EQ(Settings::Global::Get("gui_port", ""), port);
  EXPECT_TRUE(ServiceLog().Contains("Gonna retry launching Control::Host at 127.0.0.1:"));
  ControlClient client;
  ASSERT_TRUE(client.Connect(std::stoi(port)));
  EXPECT_FALSE(client.WaitForCommand("request_login").isNull());
}

TEST_F(DaemonTest, AResetWhileWaitingForAPortEndsTheRetries) {
  int busy = 0;
  const int listener = testing::ListenLoopback(busy);
  ASSERT_GE(listener, 0);
  Settings::Global::Set("gui_port", std::to_string(busy));
  // A minute between tries keeps the next one pending when Reset runs.
  MakeDaemon(0, 1000, 60000);
  ASSERT_TRUE(StartOnLoop());
  loop_->PerformSync([this] { daemon_->Reset(); });
  // An empty queue shows that Reset took the pending retry out instead of leaving it to fire
  // later.
  EXPECT_EQ(loop_->GetQueueSize(), 0u);
  EXPECT_TRUE(daemon_->ControlPort().empty());
  ::close(listener);
}

}  // namespace
}  // namespace corvane
