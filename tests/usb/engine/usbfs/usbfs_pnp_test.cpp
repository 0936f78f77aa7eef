/*
 * Builds a simulated USB tree both as sysfs entries in a temporary root and as usbfs nodes in a
 * fake kernel, then checks what initPnPInfo gathers from them. The sysfs name gives the chain of
 * ports, the attributes and descriptors give the rest, and the usbfs node steps in for a missing
 * descriptors file. Devices must be added before they are looked up; some tests then remove or
 * alter one source to see which fallback applies. The last test covers the speed, validity and
 * text helpers without a tree.
 */
#include <filesystem>

#include "testing/usb/sysfs_fixture.h"
#include "tests/support/temp_root.h"
#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/usbfs/pnp_info.h"

namespace corvane::testing::usb {
namespace {

using tilo::PnPInfo;

// A bus with its root hub, an external hub on port 1 and, below it, the
// device of each test; devices get their usbfs nodes in the fake kernel.
class PnPTest : public UsbfsTest {
 protected:
  PnPTest() : sysfs(root.Path()) {
    // What is learned about a device model is remembered outside the PnPInfo, so without this
    // reset one test could change the result of the next.
    tilo::resetDeviceFlags();
    SimOptions rootHub;
    rootHub.hub = true;
    addDevice("usb3", 3, 1, rootHub, {{"product", "Root Hub"}});
    SimOptions hub;
    hub.hub = true;
    addDevice("3-1", 3, 2, hub);
    // Device number 5 is the parent that the devices named 3-1.2.x report.
    addDevice("3-1.2", 3, 5, hub);
  }

  // Sysfs entry and usbfs node of a device from its simulation.
  void addDevice(const std::string& name, int bus, int devnum, const SimOptions& options,
                 std::map<std::string, std::string> extra = {}) {
    const SimDevice device(options);
    std::map<std::string, std::string> attributes{
        {"manufacturer", "Corvane Test"}, {"product", "Simulated"},     {"serial", "SIM0001"},
        {"speed", options.speed >= USB_SPEED_SUPER ? "5000" : options.speed == USB_SPEED_HIGH ? "480" : "12"},
        {"busnum", std::to_string(bus)},  {"devnum", std::to_string(devnum)},
        {"bConfigurationValue", "1"},
        {"bNumInterfaces", " " + std::to_string(device.configDescriptor()[4])}};
    // Runs after the defaults are filled in, so an extra attribute replaces the default of the
    // same name, as "Root Hub" does for the product.
    for (const auto& [key, value] : extra) attributes[key] = value;
    sysfs.addDevice(name, attributes, device.rawDescriptors());
    char node[64];
    // Bus and device number padded to three digits form the node path, so bus 3, device 7 is
    // /dev/bus/usb/003/007.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", bus, devnum);
    kernel.addDevice(node, options);
  }

  // sysfs is built from root's path, so root has to be declared first.
  TempRoot root;
  SysfsTree sysfs;
};

// Tests give their devices different product IDs, because remembered flags belong to the model and
// would otherwise carry over between devices of one test.
SimOptions model(std::uint16_t product) {
  SimOptions options;
  options.productId = product;
  return options;
}

TEST_F(PnPTest, DeviceBelowTwoHubs) {
  addDevice("3-1.2.4", 3, 7, model(0x1001));
  PnPInfo info;
  ASSERT_TRUE(tilo::initPnPInfo(info, "3-1.2.4", false));
  EXPECT_EQ(info.busnum, 3);
  EXPECT_EQ(info.devnum, 7);
  EXPECT_EQ(info.parent_devnum, 5);
  EXPECT_EQ(info.RootHubPortNumber, 1);
  // In 3-1.2.4 the 1 is the root hub's port and goes to RootHubPortNumber; 2 and 4 are the ports
  // of the hubs below. Unused places stay 0, and get_portnum gives the last used one, 4.
  const int expectedPorts[5] = {2, 4, 0, 0, 0};
  EXPECT_TRUE(std::equal(expectedPorts, expectedPorts + 5, info.HubPortNumber));
  EXPECT_EQ(tilo::get_portnum(info), 4);
  EXPECT_EQ(info.speed, USB_SPEED_HIGH);
  EXPECT_EQ(info.descriptor.idVendor, kSimVendor);
  EXPECT_EQ(info.descriptor.idProduct, 0x1001);
  EXPECT_EQ(info.bNumInterfaces, 2);
  // Class 0, one configuration, two interfaces: composite.
  EXPECT_TRUE(info.composite);
  EXPECT_EQ(info.devClass, 0);
  EXPECT_FALSE(info.mtp);
  EXPECT_FALSE(info.uas);
  EXPECT_FALSE(info.removable);
  EXPECT_EQ(info.serial, "SIM0001");
  EXPECT_EQ(info.root_hub_product, "Root Hub");
  EXPECT_EQ(info.root_hub_vid, kSimVendor);
  EXPECT_EQ(info.root_hub_pid, 0x0c0e);
  EXPECT_EQ(info.root_hub_bcdUSB, 0x0200);

  const std::string line = tilo::asString(info);
  EXPECT_NE(line.find("busnum 3, devnum 7, parent_devnum 5, idVendor 0x1209, idProduct 0x1001"),
            std::string::npos) << line;
  EXPECT_NE(line.find("composite 1, bcdUSB 0x200, high speed, product 'Simulated'"),
            std::string::npos) << line;
  EXPECT_NE(line.find("RootHubPortNumber 1, HubPortNumber 2.4, root_hub_vid 0x1209"),
            std::string::npos) << line;
  EXPECT_TRUE(log.Contains("4|tilousb|3-1.2.4 is a composite device"));
}

// A root hub has no parent and sits on no port, so zeros are right for it; isValid has to accept
// them here although it refuses them for an ordinary device.
TEST_F(PnPTest, RootHub) {
  SimOptions rootHub;
  rootHub.hub = true;
  addDevice("usb2", 2, 1, rootHub);
  PnPInfo info;
  ASSERT_TRUE(tilo::initPnPInfo(info, "usb2", false));
  EXPECT_EQ(info.busnum, 2);
  EXPECT_EQ(info.RootHubPortNumber, 0);
  EXPECT_EQ(info.parent_devnum, 0);
  EXPECT_EQ(info.devClass, USB_CLASS_HUB);
  EXPECT_TRUE(tilo::isValid(info));
  EXPECT_EQ(tilo::get_portnum(info), 0);
}

TEST_F(PnPTest, AttributeFallbacksAndFailures) {
  addDevice("3-1.2.4", 3, 7, model(0x1002));
  // The serial number is optional: its absence is logged and the lookup still succeeds.
  sysfs.removeAttribute("3-1.2.4", "serial");
  PnPInfo info;
  EXPECT_TRUE(tilo::initPnPInfo(info, "3-1.2.4", false));
  EXPECT_TRUE(log.Contains("4|tilousb|Cannot read '"));
  EXPECT_TRUE(log.Contains("3-1.2.4/serial'"));

  // The descriptors file missing: the usbfs node gives them.
  std::filesystem::remove(sysfs.directory("3-1.2.4") / "descriptors");
  // Clearing the log ties the messages checked next to this lookup and not to the one before.
  log.Clear();
  PnPInfo fromNode;
  EXPECT_TRUE(tilo::initPnPInfo(fromNode, "3-1.2.4", false));
  EXPECT_TRUE(log.Contains("2|tilousb|read_config: failed to open '"));
  EXPECT_EQ(fromNode.descriptor.idProduct, 0x1002);

  // A speed text without a known value gives USB_SPEED_UNKNOWN and does not fail the lookup.
  sysfs.setAttribute("3-1.2.4", "speed", "10000");
  PnPInfo unknownSpeed;
  EXPECT_TRUE(tilo::initPnPInfo(unknownSpeed, "3-1.2.4", false));
  EXPECT_EQ(unknownSpeed.speed, USB_SPEED_UNKNOWN);

  // Unlike the serial number, the device number is required, so the whole lookup fails.
  sysfs.removeAttribute("3-1.2.4", "devnum");
  log.Clear();
  PnPInfo noDevnum;
  EXPECT_FALSE(tilo::initPnPInfo(noDevnum, "3-1.2.4", false));
  EXPECT_TRUE(log.Contains("3-1.2.4/devnum'"));
  EXPECT_TRUE(log.Contains("1|tilousb|initPnPInfo: failed to read device info"));

  PnPInfo empty;
  EXPECT_FALSE(tilo::initPnPInfo(empty, "", false));
  EXPECT_TRUE(log.Contains("1|tilousb|initPnPInfo: empty dev_name"));
}

TEST_F(PnPTest, PortChainLimit) {
  // Six ports is the deepest chain; seven fail.
  std::string name = "3-1";
  // Adds one level per turn, from 3-1.2 down to 3-1.2.3.4.5.6.7. The root port has a field of its
  // own and five places hold the hub ports, so ports 1 to 6 fit. The seventh would need index 5,
  // one past the end.
  for (int depth = 2; depth <= 7; ++depth) {
    const std::string parent = name;
    name += "." + std::to_string(depth);
    SimOptions options = model(static_cast<std::uint16_t>(0x1100 + depth));
    // The last device is not a hub, since nothing hangs below it.
    options.hub = depth < 7;
    addDevice(name, 3, 10 + depth, options);
  }
  PnPInfo six;
  EXPECT_TRUE(tilo::initPnPInfo(six, "3-1.2.3.4.5.6", false));
  EXPECT_EQ(tilo::get_portnum(six), 6);
  PnPInfo seven;
  EXPECT_FALSE(tilo::initPnPInfo(seven, "3-1.2.3.4.5.6.7", false));
  EXPECT_TRUE(log.Contains("1|tilousb|fillHubPortNumbers: index (5) out of range (5)"));
  EXPECT_TRUE(log.Contains("1|tilousb|initPnPInfo: failed to fill port numbers"));
}

TEST_F(PnPTest, ClassTriple) {
  struct Case {
    const char* name;
    std::uint8_t deviceClass;
    std::vector<std::uint8_t> config;
    bool interfaceDirectory;
    bool composite;
    int expectedClass;
  };
  const std::vector<std::uint8_t> oneInterface = {
      9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0x03, 0x01, 0x02, 0};
  const std::vector<std::uint8_t> threeInterfaces = {
      9, 2, 36, 0, 3, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0x0e, 1, 0, 0,
      9, 4, 1, 0, 0, 0x0e, 2, 0, 0, 9, 4, 2, 0, 0, 0x01, 1, 0, 0};
  // The first two cases differ in the interface directory alone: with it the class is 0xfe from
  // sysfs, without it 0x03 from the configuration, so sysfs comes first. In the third the device's
  // own 0xef gives way to class 0 with composite set. The fourth has the same three interfaces but
  // is not composite, because its device class is neither 0 nor 0xef.
  const Case cases[] = {
      {"3-1.2.1", 0, oneInterface, true, false, 0xfe},      // from sysfs interface 0
      {"3-1.2.2", 0, oneInterface, false, false, 0x03},     // from the configuration block
      {"3-1.2.3", 0xef, threeInterfaces, false, true, 0},   // interface association
      {"3-1.2.4", 0x0e, threeInterfaces, false, false, 0x0e},  // a class of its own stays
  };
  int devnum = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device number is part of the product ID, which makes every case a model of its own.
    SimOptions options = model(static_cast<std::uint16_t>(0x1200 + devnum));
    options.deviceClass = c.deviceClass;
    options.configDescriptor = c.config;
    std::vector<std::uint8_t> device = SimDevice(options).rawDescriptors();
    // A USB device descriptor is 18 bytes long; cutting there drops the configuration that follows
    // it in the raw block.
    device.resize(18);
    if (c.deviceClass == 0xef) {
      // Bytes 5 and 6 are the subclass and protocol. Together with class 0xef, the values 2 and 1
      // announce interface association.
      device[5] = 2;
      device[6] = 1;
    }
    options.deviceDescriptor = device;
    addDevice(c.name, 3, devnum++, options);
    if (c.interfaceDirectory) {
      const std::string interface = std::string(c.name) + ":1.0";
      // Sysfs writes these attributes as hexadecimal without a prefix, so "fe" is read as 0xfe.
      sysfs.setAttribute(interface, "bInterfaceClass", "fe");
      sysfs.setAttribute(interface, "bInterfaceSubClass", "01");
      sysfs.setAttribute(interface, "bInterfaceProtocol", "02");
    }
    PnPInfo info;
    ASSERT_TRUE(tilo::initPnPInfo(info, c.name, false));
    EXPECT_EQ(info.composite, c.composite);
    EXPECT_EQ(info.devClass, c.expectedClass);
  }
  EXPECT_TRUE(log.Contains("3-1.2.1: class(0xfe)/sub(0x1)/prot(0x2) read from interface #0 of active configuration #1"));
  EXPECT_TRUE(log.Contains("3-1.2.2: class/sub/prot read from interface #0, altsettings #0 of configuration #1"));
}

TEST_F(PnPTest, MtpFlagStaysWithTheDeviceModel) {
  SimOptions options = model(0x1301);
  options.interfaceName = "MTP";
  addDevice("3-1.2.1", 3, 30, options);
  // This lookup can open the node and finds the interface name, which sets the flag for the model.
  PnPInfo first;
  ASSERT_TRUE(tilo::initPnPInfo(first, "3-1.2.1", false));
  EXPECT_TRUE(first.mtp);

  // The same model on another port, busy (its node cannot be opened).
  const SimDevice device(options);
  // Goes to sysfs alone and gets no node in the fake kernel, so opening it fails. The flag can
  // then come just from what the first lookup remembered for the same vendor and product.
  sysfs.addDevice("3-1.2.2", {{"speed", "480"}, {"devnum", "31"}, {"bNumInterfaces", "2"},
                              {"bConfigurationValue", "1"}},
                  device.rawDescriptors());
  PnPInfo second;
  ASSERT_TRUE(tilo::initPnPInfo(second, "3-1.2.2", false));
  EXPECT_TRUE(second.mtp);
  EXPECT_TRUE(log.Contains("Failed to open device '3-1.2.2'"));

  // A different product ID with another interface name shows that the remembered flag is not
  // applied to other models.
  SimOptions other = model(0x1302);
  other.interfaceName = "Loopback";
  addDevice("3-1.2.3", 3, 32, other);
  PnPInfo third;
  ASSERT_TRUE(tilo::initPnPInfo(third, "3-1.2.3", false));
  EXPECT_FALSE(third.mtp);
}

TEST_F(PnPTest, UasAndRemovableDisks) {
  SimOptions uas = model(0x1401);
  uas.configDescriptor = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 8, 6, 0x62, 0,
                          7, 5, 0x81, 2, 0, 2, 0, 7, 5, 0x02, 2, 0, 2, 0};
  addDevice("3-1.2.1", 3, 40, uas);
  addDevice("3-1.2.2", 3, 41, model(0x1402));
  // Resolving links gives the real directory, so the disk path built from it lies below the
  // device.
  const std::string own = std::filesystem::canonical(sysfs.directory("3-1.2.1")).string();
  // A disk below the device itself, and one below a sibling on the same bus.
  host.setRemovable(std::vector<std::string>{
      own + "/3-1.2.1:1.0/host6/target6:0:0/6:0:0:0/block/sdb",
      std::filesystem::canonical(sysfs.directory("3-1.2")).string() + "2/block/sdc"});

  PnPInfo disk;
  ASSERT_TRUE(tilo::initPnPInfo(disk, "3-1.2.1", false));
  EXPECT_TRUE(disk.uas);
  EXPECT_TRUE(disk.removable);
  EXPECT_EQ(disk.devClass, 8);
  EXPECT_TRUE(log.Contains("3-1.2.1 is  removable device, UAS is  supported"));

  // Neither disk path lies below this device's own directory, so being on the same bus as a
  // removable disk is not enough.
  PnPInfo sibling;
  ASSERT_TRUE(tilo::initPnPInfo(sibling, "3-1.2.2", false));
  EXPECT_FALSE(sibling.uas);
  EXPECT_FALSE(sibling.removable);
}

TEST(PnPHelpers, SpeedAndValidity) {
  const std::pair<int, usb_device_speed> speeds[] = {
      {0x0100, USB_SPEED_LOW}, {0x0110, USB_SPEED_FULL}, {0x0200, USB_SPEED_HIGH},
      {0x0210, USB_SPEED_HIGH}, {0x0300, USB_SPEED_SUPER}, {0x0310, USB_SPEED_SUPER},
      {0x0400, USB_SPEED_UNKNOWN}, {0, USB_SPEED_UNKNOWN}};
  for (const auto& [bcd, speed] : speeds) EXPECT_EQ(tilo::speed_from_bcdUSB(bcd), speed) << bcd;
  // Indexed by the speed's numeric value, 0 to 7. The mapping is not a round trip: 6 gives 0x0310,
  // which speed_from_bcdUSB reads as USB_SPEED_SUPER, and a value past the known speeds gives 0.
  const int bcds[] = {0, 0x0100, 0x0110, 0x0200, 0x0200, 0x0300, 0x0310, 0};
  for (int speed = 0; speed <= 7; ++speed)
    EXPECT_EQ(tilo::bcdUSB_from_speed(static_cast<usb_device_speed>(speed)), bcds[speed]);

  PnPInfo info;
  info.descriptor.idVendor = 0x46d;
  info.descriptor.idProduct = 1;
  info.descriptor.bcdUSB = 0x200;
  info.busnum = 1;
  info.devnum = 4;
  EXPECT_FALSE(tilo::isValid(info));  // neither a parent nor a root hub
  info.parent_devnum = 2;
  info.RootHubPortNumber = 3;
  EXPECT_TRUE(tilo::isValid(info));
  // No hub ports are set, so the device hangs directly on the root hub and its port number is the
  // root port, 3.
  EXPECT_EQ(tilo::get_portnum(info), 3);
  EXPECT_NE(tilo::asString(info).find("idVendor 0x46d"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing::usb
