/*
 * Checks how ClaimedPorts reserves hub ports in a fake kernel, with a matching sysfs tree to find
 * the hubs in. A port name leads to its hub, the hub's usbfs node is opened, and the port is
 * claimed through that file. Several claims on one hub share the file, which is closed with the
 * last of them. The tests compare the kernel's claimed ports and open files with the log after
 * each step. Failed claims, the disabled mode and an old kernel are covered too.
 */
#include "testing/usb/sysfs_fixture.h"
#include "tests/support/temp_root.h"
#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/usbfs/claimed_ports.h"

namespace corvane::testing::usb {
namespace {

constexpr const char* kRootHubNode = "/dev/bus/usb/001/001";
constexpr const char* kHubNode = "/dev/bus/usb/001/003";

// Bus 1: root hub usb1, a hub on its port 4 (1-4, device 3).
class ClaimedPortsTest : public UsbfsTest {
 protected:
  // The release string selects the simulated kernel's version; a derived fixture passes an older
  // one to lose port claiming.
  explicit ClaimedPortsTest(std::optional<std::string> release = "6.1.0")
      : UsbfsTest(std::move(release)), sysfs(root.Path()) {
    addHub("usb1", 1, kRootHubNode);
    addHub("1-4", 3, kHubNode);
  }

  // One set of options feeds both the sysfs entry and the usbfs node, so the two agree. hubPorts
  // is what later makes port 9 an error.
  void addHub(const std::string& name, int devnum, const char* node) {
    SimOptions hub;
    hub.hub = true;
    hub.hubPorts = 4;
    const SimDevice device(hub);
    sysfs.addDevice(name, {{"speed", "480"}, {"busnum", "1"}, {"devnum", std::to_string(devnum)},
                           {"bConfigurationValue", "1"}, {"bNumInterfaces", " 1"}},
                    device.rawDescriptors());
    kernel.addDevice(node, hub);
  }

  TempRoot root;
  SysfsTree sysfs;
};

TEST_F(ClaimedPortsTest, HubIsOpenedOnceAndClosedWithItsLastClaim) {
  tilo::ClaimedPorts ports(true);
  // 1-4.2 means port 2 of hub 1-4, whose node is device 3 on bus 1.
  ports.claim("1-4.2");
  ports.claim("1-4.3");
  EXPECT_EQ(kernel.claimedPorts(kHubNode), (std::set<unsigned>{2, 3}));
  EXPECT_EQ(kernel.openFiles(kHubNode), 1);
  EXPECT_TRUE(log.Contains("4|tilousb|getHub(1-4.2): hub /dev/bus/usb/001/003 opened"));
  EXPECT_FALSE(log.Contains("getHub(1-4.3): hub /dev/bus/usb/001/003 opened"));
  EXPECT_TRUE(log.Contains("4|tilousb|claim(1-4.3): hub /dev/bus/usb/001/003, port #3 claimed"));

  // A repeated claim is logged and not counted: a single release below frees port 2.
  ports.claim("1-4.2");
  EXPECT_TRUE(log.Contains("4|tilousb|claim(1-4.2): port already claimed"));

  ports.release("1-4.2");
  EXPECT_EQ(kernel.claimedPorts(kHubNode), std::set<unsigned>{3});
  EXPECT_EQ(kernel.openFiles(kHubNode), 1);
  ports.release("1-4.3");
  EXPECT_TRUE(log.Contains("4|tilousb|release(1-4.3): hub /dev/bus/usb/001/003 closed"));
  EXPECT_EQ(kernel.openFiles(kHubNode), 0);
  EXPECT_TRUE(kernel.claimedPorts(kHubNode).empty());

  // Releasing twice is harmless to the state and just logs an error.
  ports.release("1-4.3");
  EXPECT_TRUE(log.Contains("1|tilousb|release(1-4.3): port was not claimed"));
}

TEST_F(ClaimedPortsTest, RootHubPortsAndReleaseAll) {
  {
    tilo::ClaimedPorts ports(true);
    // A name without a dot sits on the root hub, so 1-2 is port 2 of usb1, while 1-4.1 belongs to
    // the external hub. Two hub files are therefore open at once.
    ports.claim("1-2");
    ports.claim("1-4.1");
    EXPECT_EQ(kernel.claimedPorts(kRootHubNode), std::set<unsigned>{2});
    EXPECT_EQ(kernel.claimedPorts(kHubNode), std::set<unsigned>{1});
    ports.release_all();
    EXPECT_TRUE(log.Contains("4|tilousb|release_all: hub(s) closed, claimed port(s) released"));
    // Closing the hubs' files gave their ports back.
    EXPECT_TRUE(kernel.claimedPorts(kRootHubNode).empty());
    EXPECT_TRUE(kernel.claimedPorts(kHubNode).empty());
    // Claiming again shows that release_all leaves the object usable, and gives the destructor
    // something to release.
    ports.claim("1-3");
  }
  // The destructor releases what is left.
  EXPECT_EQ(kernel.openFiles(kRootHubNode), 0);
  EXPECT_TRUE(kernel.claimedPorts(kRootHubNode).empty());
}

TEST_F(ClaimedPortsTest, FailuresStoreNothing) {
  tilo::ClaimedPorts ports(true);
  // The hub opens but the kernel refuses the port with error 22, EINVAL. The file must then be
  // closed again, as no claim holds it.
  ports.claim("1-4.9");  // the hub has 4 ports
  EXPECT_TRUE(log.Contains("claim(1-4.9): hub /dev/bus/usb/001/003, port #9 claim error #22"));
  ports.claim("2-1");  // no such hub
  EXPECT_TRUE(log.Contains("1|tilousb|getHub(2-1): cannot get PnP info of hub usb2"));
  ports.claim("bogus");
  EXPECT_TRUE(log.Contains("1|tilousb|getHub(bogus): getHubPort() error"));
  EXPECT_EQ(kernel.openFiles(kHubNode), 0);
  ports.release("1-4.9");
  EXPECT_TRUE(log.Contains("release(1-4.9): port was not claimed"));
}

TEST_F(ClaimedPortsTest, DisabledDoesNothing) {
  tilo::ClaimedPorts ports(false);
  ports.claim("1-4.2");
  ports.release("1-4.2");
  ports.release_all();
  // The constructor's line is the whole log, so the calls return before any lookup or message.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"4|tilousb|ClaimedPorts(enable=0)"});
  EXPECT_TRUE(kernel.claimedPorts(kHubNode).empty());
}

class ClaimedPortsOldKernel : public ClaimedPortsTest {
 protected:
  ClaimedPortsOldKernel() : ClaimedPortsTest("2.6.31") {}
};

// Finding and opening the hub still works on this kernel; the claim itself fails with error 95,
// EOPNOTSUPP, and the hub's file does not stay open.
TEST_F(ClaimedPortsOldKernel, ClaimsFailWithoutKernelSupport) {
  tilo::ClaimedPorts ports(true);
  ports.claim("1-4.2");
  EXPECT_TRUE(log.Contains("1|tilousb|claim(1-4.2): hub /dev/bus/usb/001/003, port #2 claim error #95"));
  EXPECT_TRUE(kernel.claimedPorts(kHubNode).empty());
  EXPECT_EQ(kernel.openFiles(kHubNode), 0);
}

}  // namespace
}  // namespace corvane::testing::usb
