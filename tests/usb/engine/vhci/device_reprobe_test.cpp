// A shared local device goes back to its kernel drivers when sharing ends.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testing/usb/sysfs_fixture.h"
#include "tests/support/temp_root.h"
#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/vhci/driver.h"

namespace corvane::testing::usb {
namespace {

// The fixture describes one device twice, as sysfs attributes under root and as a node in the
// simulated kernel. The two must agree: "1-2" gets bus 1 and devnum 4, which matches kNode,
// /dev/bus/usb/001/004.
class DeviceReprobeTest : public UsbfsTest {
 protected:
  DeviceReprobeTest() : sysfs(root.Path()) {
    SimOptions rootHub;
    rootHub.hub = true;
    addDevice("usb1", 1, 1, rootHub, "/dev/bus/usb/001/001");
    addDevice("1-2", 1, 4, SimOptions{}, kNode);
    kernel.bindDriver(kNode, 0, "usbhid");
  }

  void addDevice(const std::string& name, int bus, int devnum, const SimOptions& options,
                 const char* node) {
    // Byte 4 of a configuration descriptor is its interface count, so bNumInterfaces always fits
    // the raw descriptors written beside it.
    const SimDevice device(options);
    sysfs.addDevice(name,
                    {{"speed", "480"},
                     {"busnum", std::to_string(bus)},
                     {"devnum", std::to_string(devnum)},
                     {"bConfigurationValue", "1"},
                     {"bNumInterfaces", " " + std::to_string(device.configDescriptor()[4])}},
                    device.rawDescriptors());
    kernel.addDevice(node, options);
  }

  // Opens its own proxy and closes it before returning, so a lookup leaves no open file behind to
  // disturb the openFiles count of 0. A failed lookup reads as "(none)".
  std::string driverOf(int interface) {
    tilo::USBDeviceProxy proxy = tilo::open(kNode);
    std::string name;
    if (proxy.get_driver(static_cast<unsigned>(interface), name) != 0) name = "(none)";
    proxy.close();
    return name;
  }

  // root is declared before sysfs because the constructor builds sysfs from root.Path().
  TempRoot root;
  SysfsTree sysfs;
};

TEST_F(DeviceReprobeTest, ReleaseAttachesTheKernelDriversAgain) {
  {
    tilo::USBDeviceProxy proxy = tilo::open(kNode);
    ASSERT_EQ(proxy.detach_drivers(), 0);
    proxy.close();
  }
  ASSERT_EQ(driverOf(0), "(none)");
  EXPECT_TRUE(corvane::USB::Driver::ReleasePhysicalDevice("1-2"));
  EXPECT_EQ(driverOf(0), "usbhid");
  EXPECT_EQ(kernel.openFiles(kNode), 0);
}

TEST_F(DeviceReprobeTest, UnknownOrVanishedDevicesAreLogged) {
  EXPECT_TRUE(corvane::USB::Driver::ReleasePhysicalDevice("1-9"));
  EXPECT_TRUE(log.Contains("|tilousb|device_reprobe(1-9): cannot get PnP information"));

  // EIO is 5 on Linux, hence "#5" in the log line. ReleasePhysicalDevice still returns true, so
  // the log is where the failure shows.
  kernel.failRequest(kNode, USBDEVFS_IOCTL, EIO, 32);
  EXPECT_TRUE(corvane::USB::Driver::ReleasePhysicalDevice("1-2"));
  EXPECT_TRUE(log.Contains("|tilousb|device_reprobe(1-2): cannot attach drivers, #5"));
}

}  // namespace
}  // namespace corvane::testing::usb
