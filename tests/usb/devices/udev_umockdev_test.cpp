// libudev itself, on devices that umockdev's testbed fakes. Runs under
// umockdev-wrapper, which points libudev's view of /sys and its event
// sockets at the testbed.
#include <umockdev.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "usb/devices/linux_device.h"
#include "usb/devices/notifications.h"
#include "usb/devices/udev.h"

namespace corvane::USB {
namespace {

// Checks libudev enumeration and hot-plug reports on a small faked USB tree. SetUp builds two root
// hubs, the second carrying the virtual controller's serial, and plugs one device into each. One
// test asks udev() directly and sees both devices; the other goes through Notifications, sees only
// the one on the first hub, then adds and removes a third device and waits for each report.
class UmockdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    // The wrapper works by preloading its library, so LD_PRELOAD shows whether it is active. A
    // skip here leaves testbed_ null.
    if (!preload || !std::strstr(preload, "libumockdev-preload")) {
      GTEST_SKIP() << "not under umockdev-wrapper";
    }
    testbed_ = umockdev_testbed_new();
    // The variable arguments are two lists, sysfs attributes and then uevent properties, each
    // ended by its own nullptr. Dropping either one would make the call read past its arguments.
    bus1_ = umockdev_testbed_add_device(testbed_, "usb", "usb1", nullptr, "serial", "0000:00:14.0",
                                        "maxchild", "4", "bDeviceClass", "09", nullptr, "DEVTYPE",
                                        "usb_device", nullptr);
    bus2_ = umockdev_testbed_add_device(testbed_, "usb", "usb2", nullptr, "serial",
                                        "tilousb_vhci_hcd.0", "maxchild", "8", "bDeviceClass", "09",
                                        nullptr, "DEVTYPE", "usb_device", nullptr);
    Add("1-1", bus1_, "A1");
    Add("2-1", bus2_, "P1");
  }
  void TearDown() override {
    // gtest runs TearDown even after SetUp has skipped, when there is nothing to free.
    if (!testbed_) return;
    // The watcher stops first, because it follows the tree that is released below.
    Notifications::StopForTests();
    g_free(bus1_);
    g_free(bus2_);
    g_object_unref(testbed_);
  }

  // Returns the new device's sysfs path, which the caller frees. Class "ff" and no child ports set
  // it apart from the hubs' class "09". Bus and device numbers are the same for each call, so
  // tests tell devices apart by name.
  gchar* Add(const char* name, const gchar* parent, const char* serial) {
    return umockdev_testbed_add_device(
        testbed_, "usb", name, parent, "idVendor", "0403", "idProduct", "6001", "bcdDevice", "0600",
        "serial", serial, "product", "FT232R", "maxchild", "0", "bDeviceClass", "ff",
        "bDeviceSubClass", "ff", "speed", "12", "busnum", "1", "devnum", "2", nullptr, "DEVTYPE",
        "usb_device", nullptr);
  }

  UMockdevTestbed* testbed_ = nullptr;
  gchar* bus1_ = nullptr;
  gchar* bus2_ = nullptr;
};

TEST_F(UmockdevTest, EnumerationListsDevicesButNoHubs) {
  ASSERT_TRUE(udev().Open());
  std::vector<UdevEvent> devices;
  ASSERT_TRUE(udev().Enumerate(devices));
  // The testbed holds four devices, and the two hubs must not be listed.
  ASSERT_EQ(devices.size(), 2u);
  std::map<std::string, UdevEvent> byName;
  for (const auto& d : devices) byName[d.sysname] = d;
  ASSERT_TRUE(byName.count("1-1") && byName.count("2-1"));
  EXPECT_EQ(byName["1-1"].action, "add");
  EXPECT_EQ(byName["1-1"].parentSerial, "0000:00:14.0");
  EXPECT_EQ(byName["2-1"].parentSerial, "tilousb_vhci_hcd.0");
  EXPECT_EQ(Notifications::read_sysattr(byName["1-1"].syspath, "idVendor"), "0403");
}

TEST_F(UmockdevTest, WatcherFollowsTheTestbed) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Devices> reports;
  Notifications::Timings timings;
  timings.firstReportMs = 50;
  timings.reportDelayMs = 100;
  Notifications::SetTimings(timings);
  Notifications::Setup([&](const Devices& devices) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back(devices);
    changed.notify_all();
  });
  // Judges the newest report only, so intermediate ones may pass unnoticed. The emptiness test
  // guards back(), and a timeout gives false.
  const auto waitFor = [&](auto predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30),
                            [&] { return !reports.empty() && predicate(reports.back()); });
  };
  ASSERT_TRUE(waitFor([](const Devices& d) { return d.size() == 1; }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto device = std::dynamic_pointer_cast<LinuxDevice>(reports.back().begin()->second);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetLocation(), "1-1");
    EXPECT_EQ(device->vendorId, 0x0403);
    EXPECT_EQ(device->deviceClass, 0xff);
    EXPECT_EQ(device->speed, Device::kFull);
  }
  // Adding emits "add" by itself.
  gchar* second = Add("1-2", bus1_, "A2");
  EXPECT_TRUE(waitFor([](const Devices& d) { return d.size() == 2; }));
  // The event goes out while the device still exists, since removing it from the testbed does not
  // announce it.
  umockdev_testbed_uevent(testbed_, second, "remove");
  umockdev_testbed_remove_device(testbed_, second);
  EXPECT_TRUE(waitFor([](const Devices& d) { return d.size() == 1; }));
  g_free(second);
}

}  // namespace
}  // namespace corvane::USB
