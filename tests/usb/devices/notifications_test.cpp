/*
 * Drives the hot-plug watcher with a scripted udev and checks its two outputs: the map from
 * SnapshotForTests(), keyed by location, and the reports, keyed by device id and delivered on the
 * loop. Devices plugged with false as second argument are present without an event, so only an
 * enumeration finds them. Tests usually start the watcher, script events, wait until these are
 * drained and then read the map or wait for a report. Starting already gives report 1, so the
 * first change is report 2. The daemon's state has to be set before the start, since that is when
 * the event source is chosen.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/settings_global.h"
#include "tests/usb/devices/watcher_fixture.h"
#include "usb/devices/linux_device.h"

namespace corvane::USB::test {
namespace {

// A report comes even with no device present, so the callback always learns that setup is over.
TEST_F(WatcherTest, EmptyReportAfterSetupFromTheKernelSource) {
  Start();
  ASSERT_TRUE(reports_.WaitFor(1));
  EXPECT_TRUE(reports_.Last().empty());
  EXPECT_TRUE(reports_.AllOnLoop());
  EXPECT_EQ(udev_.monitorSource(), "kernel");
}

TEST_F(WatcherTest, MonitorSourceFollowsTheDaemon) {
  // The empty optional is a daemon whose state cannot be told; it is treated like one that is not
  // running.
  for (const auto& [active, source] : std::vector<std::pair<std::optional<bool>, std::string>>{
           {true, "udev"}, {false, "kernel"}, {std::nullopt, "kernel"}}) {
    udev_.setDaemonActive(active);
    Start();
    EXPECT_EQ(udev_.monitorSource(), source);
    // Without this stop the next Start() would find a watcher running and keep it, along with its
    // old source.
    Notifications::StopForTests();
  }
}

TEST_F(WatcherTest, FirstEnumerationTakesPresentDevicesButNoHubsOrPeerDevices) {
  udev_.plug(Device("1-1", 2), false);
  udev_.plug(Hub("1-2", 3), false);
  auto peer = Device("2-1", 4);
  // Besides its location and number, only the parent's serial sets this device apart from the
  // first one, which is taken.
  peer.parentSerial = "tilousb_vhci_hcd";
  udev_.plug(peer, false);
  StartQuiet();
  const Devices report = reports_.Last();
  ASSERT_EQ(report.size(), 1u);
  ASSERT_TRUE(report.count(IdOf("1-1")));
  // The report holds base pointers; product, speed and the class fields are read through the Linux
  // type.
  const auto device = std::dynamic_pointer_cast<LinuxDevice>(report.at(IdOf("1-1")));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetLocation(), "1-1");
  EXPECT_EQ(device->product, "Simulated Loopback");
  EXPECT_EQ(device->speed, Device::kHigh);
  EXPECT_TRUE(device->interfaceClass);
  EXPECT_EQ(device->deviceClass, 0xff);  // from its first interface
}

TEST_F(WatcherTest, HubWithTwoDevicesGivesOneReport) {
  StartQuiet();
  LoopGate gate;
  // Holding the events back lets the watcher find the hub and both its devices queued together,
  // while the gate keeps the loop from delivering a report before all three are handled.
  udev_.hold();
  udev_.plug(Hub("1-1", 2));
  udev_.plug(Device("1-1.1", 3));
  udev_.plug(Device("1-1.2", 4));
  udev_.release();
  ASSERT_TRUE(udev_.waitDrained());
  gate.Open();
  ASSERT_TRUE(reports_.WaitFor(2));
  const Devices report = reports_.Last();
  EXPECT_EQ(report.size(), 2u);
  EXPECT_TRUE(report.count(IdOf("1-1.1")) && report.count(IdOf("1-1.2")));
  ExpectNoReportAfter(2);
  int skipped = 0;
  // Each matching line adds 1. The hub must be passed over once, not again for each device behind
  // it.
  for (const auto& line : WatcherLog().Lines()) skipped += line.find("skipping the hub") != std::string::npos;
  EXPECT_EQ(skipped, 1);
  EXPECT_TRUE(reports_.AllOnLoop());
}

TEST_F(WatcherTest, KernelSourceWaitsForALateHubAttribute) {
  StartQuiet();
  // A hub whose maxchild still reads 0 when its event arrives.
  auto late = Hub("1-3", 5);
  late.attributes["maxchild"] = "0";
  std::atomic<int> pauses{0};
  // Runs inside the watcher's own wait, which makes the test independent of real time: the
  // attribute turns to 4 during the fifth pause, the next look finds it, and the count stays at 5.
  // The counter is atomic because the pauses happen on another thread.
  host_.onSleep = [&] {
    if (++pauses == 5) udev_.setAttribute("1-3", "maxchild", "4");
  };
  udev_.plug(late);
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(pauses, 5);
  EXPECT_TRUE(WatcherLog().Contains("waiting for the attributes of hub"));

  // One whose maxchild never comes: 1000 tries (not slept), still a hub.
  pauses = 0;
  auto never = Hub("1-4", 6);
  never.attributes["maxchild"] = "0";
  udev_.plug(never);
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(pauses, 1000);

  // A device that is not of the hub class: one short pause, then taken.
  pauses = 0;
  udev_.plug(Device("1-5", 7));
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(pauses, 1);
  const Devices map = Notifications::SnapshotForTests();
  // Only the ordinary device is in the map; neither the late hub nor the one that never got its
  // maxchild was taken for a device.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.count("1-5"));
}

TEST_F(WatcherTest, DaemonSourceDoesNotWaitForHubs) {
  udev_.setDaemonActive(true);
  StartQuiet();
  std::atomic<int> pauses{0};
  host_.onSleep = [&] { ++pauses; };
  udev_.plug(Device("1-5", 7));
  ASSERT_TRUE(udev_.waitDrained());
  // Even the single short pause that a device gets under the kernel source is left out here.
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(Notifications::SnapshotForTests().count("1-5"));
}

TEST_F(WatcherTest, SecondSetupKeepsTheRunningWatcher) {
  StartQuiet();
  Reports second;
  // The second call takes over the callback without a restart: it gets a first report of its own,
  // and the arrival that follows reaches it as report 2.
  Notifications::Setup([&](const Devices& devices) { second.Add(devices); });
  ASSERT_TRUE(second.WaitFor(1));
  udev_.plug(Device("1-1", 2));
  ASSERT_TRUE(second.WaitFor(2));
  EXPECT_EQ(second.Last().size(), 1u);
}

TEST_F(WatcherTest, OddEvents) {
  udev_.setDaemonActive(true);
  StartQuiet();
  // Both devices are plugged silently and after the start, so neither the first enumeration nor an
  // arrival event brings them in. What the map holds at the end comes from the queued events
  // alone.
  udev_.plug(Device("1-1", 2), false);
  udev_.plug(Device("1-2", 3), false);
  udev_.queue({"", udev_.syspath("1-1").string(), "1-1", ""});       // no action: an arrival
  udev_.queue({"change", udev_.syspath("1-2").string(), "1-2", ""});  // ignored
  udev_.queue({"add", "", "", ""});                                   // no name: ignored
  udev_.queue({"remove", "", "", ""});
  udev_.queue({"remove", udev_.syspath("9-9").string(), "9-9", ""});  // never seen
  udev_.queue({"bind", "", "1-1", ""});
  ASSERT_TRUE(udev_.waitDrained());
  const Devices map = Notifications::SnapshotForTests();
  // 1-2 is present too, but its "change" does not count as an arrival. The "bind" and the nameless
  // "remove" leave 1-1 in place.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_TRUE(map.count("1-1"));
}

// With no owner to wait for its return, the device leaves the map at once, and the report that
// follows is empty.
TEST_F(WatcherTest, RemovalOfAnUnsharedDeviceIsReported) {
  udev_.plug(Device("1-1", 2), false);
  StartQuiet();
  ASSERT_EQ(reports_.Last().size(), 1u);
  udev_.unplug("1-1");
  ASSERT_TRUE(reports_.WaitFor(2));
  EXPECT_TRUE(reports_.Last().empty());
  EXPECT_TRUE(Notifications::SnapshotForTests().empty());
}

TEST_F(WatcherTest, ChangesCloserThanTheDelayGiveOneReport) {
  StartQuiet();
  LoopGate gate;
  udev_.plug(Device("1-1", 2));
  // Draining here makes sure that 1-1 has entered the map before it is unplugged, so the single
  // report really covers an arrival, a second one and a removal.
  ASSERT_TRUE(udev_.waitDrained());
  udev_.plug(Device("1-2", 3));
  udev_.unplug("1-1");
  ASSERT_TRUE(udev_.waitDrained());
  gate.Open();
  ASSERT_TRUE(reports_.WaitFor(2));
  const Devices report = reports_.Last();
  EXPECT_EQ(report.size(), 1u);
  EXPECT_TRUE(report.count(IdOf("1-2")));
  ExpectNoReportAfter(2);
}

TEST_F(WatcherTest, ThousandQueuedEventsAreAllTaken) {
  udev_.setDaemonActive(true);
  StartQuiet();
  // All 1000 events, 400 + 300 + 300, are queued before the watcher may take the first.
  udev_.hold();
  // 400 arrivals, 300 of them leaving again, 300 events of no interest.
  for (int i = 0; i < 400; ++i) {
    udevsim::Plug plug = Device("3-" + std::to_string(i), 0);
    plug.device.reset();  // no usbfs node: only sysfs
    plug.attributes.erase("devnum");
    udev_.plug(plug);
  }
  for (int i = 0; i < 300; ++i) udev_.unplug("3-" + std::to_string(i));
  // These name a device that stays, so a "change" wrongly taken for a removal would be noticed at
  // 3-399.
  for (int i = 0; i < 300; ++i) udev_.queue({"change", "", "3-399", ""});
  LoopGate gate;
  udev_.release();
  ASSERT_TRUE(udev_.waitDrained());
  gate.Open();
  ASSERT_TRUE(reports_.WaitFor(2));
  const Devices report = reports_.Last();
  // 400 arrivals less 300 removals leave 3-300 to 3-399, and each is looked up below because the
  // count alone would not show which ones stayed.
  EXPECT_EQ(report.size(), 100u);
  for (int i = 300; i < 400; ++i) EXPECT_TRUE(report.count(IdOf("3-" + std::to_string(i)))) << i;
  ExpectNoReportAfter(2);
}

TEST_F(WatcherTest, OverflowBringsAnEnumerationSoNoRemovalIsLost) {
  udev_.plug(Device("1-1", 2), false);
  udev_.plug(Device("1-2", 3), false);
  StartQuiet();
  ASSERT_EQ(reports_.Last().size(), 2u);
  LoopGate gate;
  udev_.unplug("1-1");           // this removal event ...
  udev_.plug(Device("1-3", 4));  // ... and this arrival
  udev_.overflow();              // ... are lost
  ASSERT_TRUE(udev_.waitDrained());
  gate.Open();
  ASSERT_TRUE(reports_.WaitFor(2));
  const Devices report = reports_.Last();
  // The size alone proves little: had the watcher just gone on without the lost events, it would
  // still hold two devices, 1-1 and 1-2. Only the ids show that the enumeration dropped 1-1 and
  // found 1-3.
  EXPECT_EQ(report.size(), 2u);
  EXPECT_TRUE(report.count(IdOf("1-2")) && report.count(IdOf("1-3")));
  EXPECT_FALSE(report.count(IdOf("1-1")));
  ExpectNoReportAfter(2);
}

TEST_F(WatcherTest, MonitorFailuresLeaveTheReportAndManualEnumeration) {
  using Fault = udevsim::ScriptedUdev::MonitorFault;
  // Whichever step of setting up the monitor fails, the outcome must be the same: an empty first
  // report and enumeration on request.
  for (const Fault fault : {Fault::kCreate, Fault::kFilter, Fault::kEnable}) {
    Reports reports;
    udev_.failMonitor(fault);
    udev_.plug(Device("1-1", 2), false);
    Notifications::Setup([&](const Devices& devices) { reports.Add(devices); });
    ASSERT_TRUE(reports.WaitFor(1));
    EXPECT_TRUE(reports.Last().empty());  // no first enumeration
    udev_.plug(Device("1-2", 3));         // no thread takes this event
    EXPECT_TRUE(Notifications::TriggerCallback());
    ASSERT_TRUE(reports.WaitFor(2));
    // Both devices are there, also 1-2, whose event nobody took: the trigger enumerates anew and
    // does not repeat what was known.
    EXPECT_EQ(reports.Last().size(), 2u);
    // The callback refers to this turn's reports, so the watcher is stopped before they go out of
    // scope; the next turn then starts with a real setup. The silent unplugs below empty the tree
    // for it.
    Notifications::StopForTests();
    udev_.unplug("1-1", false);
    udev_.unplug("1-2", false);
  }
  // Without a udev context there is nothing to enumerate with, and the trigger says so by
  // returning false.
  udev_.setContext(false);
  EXPECT_FALSE(Notifications::TriggerCallback());
}

TEST_F(WatcherTest, EnumerationFailureChangesNothing) {
  udev_.plug(Device("1-1", 2), false);
  StartQuiet();
  udev_.failEnumeration(true);
  EXPECT_FALSE(Notifications::TriggerCallback());
  // The silent removal could only be found by an enumeration. As that one fails, it must not be
  // read as "no devices present", which would drop devices that are still plugged in.
  udev_.unplug("1-1", false);
  udev_.overflow();  // the enumeration after it fails too: the map stays
  ASSERT_TRUE(udev_.waitDrained());
  EXPECT_EQ(Notifications::SnapshotForTests().size(), 1u);
}

// Two identical devices without serial numbers: one id under mode 0 (the
// later location wins), two under mode 1. Each mode in a fresh process.
TEST_F(WatcherTest, IdenticalSerialLessDevicesByMode) {
  // In this style the child runs the test binary anew instead of going on from a fork of a process
  // with threads, so the setting starts out fresh for each mode.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int mode : {0, 1}) {
    EXPECT_EXIT(
        {
          const int code = [&] {
            // Failed expectations in the child would not reach the parent's result, so each check
            // has its own exit code: 3 for the setting, 4 and 5 for mode 0, 6 and 7 for mode 1.
            if (!Settings::Global::Set("id_usb_suffix", mode)) return 3;
            // 1-2 is plugged first and still has to win under mode 0, which shows that the
            // location decides and not the order of plugging.
            for (const char* name : {"1-2", "1-1"}) {
              auto plug = Device(name, name[2] == '1' ? 2 : 3);
              plug.attributes.erase("serial");
              udev_.plug(plug, false);
            }
            StartQuiet();
            const Devices report = reports_.Last();
            if (mode == 0) {
              if (report.size() != 1) return 4;
              if (report.begin()->second->GetLocation() != "1-2") return 5;
            } else {
              if (report.size() != 2) return 6;
              // Mode 1 appends the location to the id, which keeps the two apart although the
              // serial part after SN_ is empty.
              if (!report.count("USB/VID_1209&PID_0c0d&REV_0100&SN_/1-1")) return 7;
            }
            return 0;
          }();
          // The child ends by _Exit, past the fixture's destructor: its root
          // goes here, once the watcher stopped.
          Notifications::StopForTests();
          std::error_code ignored;
          std::filesystem::remove_all(root_.Path(), ignored);
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "mode " << mode;
  }
}

}  // namespace
}  // namespace corvane::USB::test
