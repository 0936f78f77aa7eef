/*
 * Checks how BuildDevice turns sysfs attributes, USB descriptors and string answers into a
 * LinuxDevice. Each test starts from the Complete attributes, changes some, and passes them
 * through the fixture's Build, which serves them by name. Where device contents matter, AddNode
 * places a simulated usbfs node whose bus and device numbers must match the busnum and devnum
 * attributes. The byte helpers in the middle make well-formed or deliberately broken descriptors
 * for those nodes. The fixture's MTP cache lasts for one test, so results can carry over between
 * builds within it.
 */
#include "usb/devices/device_builder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "usb/devices/usbfs_descriptors.h"
#include "usb/devices/vendor_names.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace corvane::USB {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Attributes = std::map<std::string, std::string>;
namespace sim = corvane::testing::usb;

// The baseline has a non-zero device class, so the class comes from the attributes and not from an
// interface. Its bus 1, device 7 has no simulated node unless a test adds one.
Attributes Complete() {
  return {{"idVendor", "0403"},   {"idProduct", "6001"},      {"bcdDevice", "0600"},
          {"serial", "A1B2"},     {"manufacturer", "FTDI"},   {"product", "FT232R"},
          {"bDeviceClass", "ff"}, {"bDeviceSubClass", "01"},  {"bDeviceProtocol", "02"},
          {"speed", "12"},        {"busnum", "1"},            {"devnum", "7"}};
}

class BuilderTest : public ::testing::Test {
 protected:
  // Installed before the test body, so that the builder's usbfs access meets the simulated nodes.
  void SetUp() override { usbfs_.install(); }

  std::shared_ptr<LinuxDevice> Build(const Attributes& attributes, const std::string& location = "1-1",
                                     const std::string& parentSerial = "") {
    return BuildDevice(location, parentSerial,
                       [&](const char* name) {
                         const auto found = attributes.find(name);
                         // A missing attribute reads as an empty text, which is why erasing a map
                         // entry is enough to simulate its absence.
                         return found == attributes.end() ? std::string() : found->second;
                       },
                       cache_);
  }
  void AddNode(int bus, int dev, const sim::SimOptions& options) {
    usbfs_.addDevice(tilo::usbfs_path(bus, dev), options);
  }

  sim::FakeHost host_;
  sim::FakeUsbfs usbfs_;
  // Shared by the Build calls of one test; GoogleTest makes a new fixture for each test, so
  // nothing carries over to the next.
  MtpCache cache_;
};

TEST_F(BuilderTest, CompleteArrival) {
  const auto device = Build(Complete(), "1-1.2");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetLocation(), "1-1.2");
  EXPECT_EQ(device->vendorId, 0x0403);
  EXPECT_EQ(device->productId, 0x6001);
  EXPECT_EQ(device->revision, 0x0600);
  EXPECT_EQ(device->serial, "A1B2");
  EXPECT_EQ(device->manufacturer, "FTDI");
  EXPECT_EQ(device->product, "FT232R");
  EXPECT_EQ(device->deviceClass, 0xff);
  EXPECT_EQ(device->subclass, 1);
  EXPECT_EQ(device->protocol, 2);
  EXPECT_EQ(device->speed, Device::kFull);
  // False because the class ff came from the device itself; the flag is expected when class and
  // subclass are both 0.
  EXPECT_FALSE(device->interfaceClass);
  EXPECT_FALSE(device->mtp);  // no usbfs node: not probed
}

// Each case changes a few attributes of the complete set. A bad number is expected to become 0 as
// a whole: "04g3" does not yield 04, and "10000" is hex 65536, one more than 16 bits hold. Speeds
// outside the known ones give kNoSpeed, as 1000 shows.
TEST_F(BuilderTest, AttributeTable) {
  // A build may have no vendor table; the name case below then checks nothing.
  const bool haveTable = FindVendorName(0x0403) != nullptr;
  struct Case {
    const char* what;
    Attributes changes;       // "" removes the attribute
    std::function<void(const LinuxDevice&)> check;
  } cases[] = {
      {"missing attributes give zeros and empty texts",
       {{"idVendor", ""}, {"idProduct", ""}, {"bcdDevice", ""}, {"serial", ""}, {"manufacturer", ""},
        {"product", ""}, {"speed", ""}, {"bDeviceClass", ""}, {"bDeviceSubClass", ""},
        {"bDeviceProtocol", ""}, {"busnum", ""}, {"devnum", ""}},
       [](const LinuxDevice& d) {
         EXPECT_EQ(d.vendorId + d.productId + d.revision, 0);
         EXPECT_TRUE(d.serial.empty() && d.manufacturer.empty() && d.product.empty());
         EXPECT_EQ(d.speed, Device::kNoSpeed);
         EXPECT_TRUE(d.interfaceClass);  // class and subclass 0
         EXPECT_EQ(d.deviceClass, 0);
       }},
      {"no product text: the vendor's name",
       {{"product", ""}},
       [&](const LinuxDevice& d) {
         if (haveTable) {
           EXPECT_EQ(d.product, "Future Technology Devices International, Ltd");
         }
       }},
      {"unknown vendor keeps an empty product",
       {{"product", ""}, {"idVendor", "3689"}},
       [](const LinuxDevice& d) { EXPECT_EQ(d.product, ""); }},
      {"vendor 0 keeps an empty product",
       {{"product", ""}, {"idVendor", "0000"}},
       [](const LinuxDevice& d) { EXPECT_EQ(d.product, ""); }},
      {"speed 1.5", {{"speed", "1.5"}}, [](const LinuxDevice& d) { EXPECT_EQ(d.speed, Device::kLow); }},
      {"speed 480", {{"speed", "480"}}, [](const LinuxDevice& d) { EXPECT_EQ(d.speed, Device::kHigh); }},
      {"speed 5000", {{"speed", "5000"}}, [](const LinuxDevice& d) { EXPECT_EQ(d.speed, Device::kSuper); }},
      {"speed 10000", {{"speed", "10000"}}, [](const LinuxDevice& d) { EXPECT_EQ(d.speed, Device::kSuper); }},
      {"speed abc", {{"speed", "abc"}}, [](const LinuxDevice& d) { EXPECT_EQ(d.speed, Device::kNoSpeed); }},
      {"speed 1000", {{"speed", "1000"}}, [](const LinuxDevice& d) { EXPECT_EQ(d.speed, Device::kNoSpeed); }},
      {"non-hex ids are 0",
       {{"idVendor", "04g3"}, {"idProduct", "x"}, {"bcdDevice", "10000"}},
       [](const LinuxDevice& d) { EXPECT_EQ(d.vendorId + d.productId + d.revision, 0); }},
      {"class out of range is 0",
       {{"bDeviceClass", "1ff"}, {"bDeviceSubClass", "0x"}},
       [](const LinuxDevice& d) {
         // "1ff" is 511, past the 255 of one byte, and "0x" has no digits, so both become 0 and
         // the device counts as classed by its interfaces.
         EXPECT_EQ(d.deviceClass, 0);
         EXPECT_TRUE(d.interfaceClass);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Attributes attributes = Complete();
    for (const auto& [name, value] : c.changes) {
      // An empty value erases the entry, so a case can express a missing attribute.
      if (value.empty()) attributes.erase(name);
      else attributes[name] = value;
    }
    const auto device = Build(attributes);
    ASSERT_TRUE(device);
    c.check(*device);
  }
}

// Bus and device numbers must lie in 1 to 255, and bad ones must be refused rather than cut to a
// byte: 300 - 256 = 44 would reach the node added here. The pairs cover a bus too high, a device
// of 0 and of 256, a negative bus and a text that is no number.
TEST_F(BuilderTest, NodeNumbersOutsideOneTo255OpenNothing) {
  // A node at 044/001 is what an 8-bit cut of 300 would open.
  sim::SimOptions options;
  options.rawStrings[4] = {'M', 'T', 'P'};
  AddNode(44, 1, options);
  AddNode(1, 1, options);
  for (const auto& [bus, dev] : std::vector<std::pair<std::string, std::string>>{
           {"300", "1"}, {"1", "0"}, {"1", "256"}, {"-1", "1"}, {"1", "x"}}) {
    Attributes attributes = Complete();
    // Class and subclass 00 send the builder to the node for descriptors, so a wrongly accepted
    // number would have something to read.
    attributes["bDeviceClass"] = "00";
    attributes["bDeviceSubClass"] = "00";
    attributes["busnum"] = bus;
    attributes["devnum"] = dev;
    const auto device = Build(attributes);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->deviceClass, 0) << bus << "/" << dev;
    EXPECT_FALSE(device->mtp) << bus << "/" << dev;
    EXPECT_EQ(usbfs_.openFiles(tilo::usbfs_path(44, 1)), 0);
  }
}

// An empty location gives no device. The virtual controller is recognised by its name in the
// parent's serial, even with other text around it, or in the device's own serial; a parent serial
// such as a PCI address passes.
TEST_F(BuilderTest, SkipsDevicesWithoutNameOrOnTheVirtualController) {
  EXPECT_FALSE(Build(Complete(), ""));
  EXPECT_FALSE(Build(Complete(), "3-1", "tilousb_vhci_hcd"));
  EXPECT_FALSE(Build(Complete(), "3-1", "xx tilousb_vhci_hcd.0 yy"));
  Attributes own = Complete();
  own["serial"] = "tilousb_vhci_hcd";
  EXPECT_FALSE(Build(own, "3-1"));
  EXPECT_TRUE(Build(Complete(), "3-1", "0000:00:14.0"));
}

// --- class triple from the configuration descriptors -------------------------

Bytes DeviceDescriptor(std::uint8_t cls, std::uint8_t configurations) {
  // The standard 18-byte layout, with the class at offset 4 and the configuration count in the
  // last byte. Two-byte fields are little-endian, so 0x09, 0x12 is vendor 0x1209.
  return {18, 1, 0x00, 0x02, cls, 0, 0, 64, 0x09, 0x12, 0x0d, 0x0c, 0x00, 0x01, 1, 2, 3, configurations};
}

// Puts the parts behind a 9-byte header and writes the total length, low byte first, at offsets 2
// and 3. One interface and one endpoint give 9 + 9 + 7 = 25. A totalOverride of 0 or more replaces
// that length without changing the data, which is how the cases make a header that does not match
// its contents.
Bytes Config(std::vector<Bytes> parts, int totalOverride = -1) {
  Bytes c{9, 2, 0, 0, 1, 1, 0, 0x80, 50};
  for (const auto& p : parts) c.insert(c.end(), p.begin(), p.end());
  const unsigned total = totalOverride >= 0 ? static_cast<unsigned>(totalOverride) : c.size();
  c[2] = static_cast<std::uint8_t>(total & 0xff);
  c[3] = static_cast<std::uint8_t>(total >> 8);
  return c;
}

// The endpoint count sits at offset 4, and the last byte is the string index of the interface
// name, with 0 for none. The MTP cases depend on both.
Bytes Interface(std::uint8_t cls, std::uint8_t sub, std::uint8_t proto, std::uint8_t endpoints = 1,
                std::uint8_t name = 0) {
  return {9, 4, 0, 0, endpoints, cls, sub, proto, name};
}

Bytes Concat(std::vector<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The first interface with a non-zero class decides, even if it is in a later configuration; with
// none, the last interface's subclass and protocol are kept. Broken data gives 0, 0, 0 as a whole:
// when the second configuration is missing, the valid HID interface of the first does not count.
// The length cases go below the 9-byte header (0 and 8) and past the 18 bytes present (200), and
// descriptors of length 0 or 1 must not stall the walk.
TEST_F(BuilderTest, InterfaceClassFromConfigurationDescriptors) {
  const Bytes endpoint{7, 5, 0x81, 3, 8, 0, 10};
  struct Case {
    const char* what;
    Bytes device, config;
    ClassTriple expected;
  } cases[] = {
      {"first interface HID", DeviceDescriptor(0, 1), Config({Interface(3, 1, 2), endpoint}), {3, 1, 2}},
      {"class 8 in the second configuration", DeviceDescriptor(0, 2),
       Concat({Config({Interface(0, 5, 6)}), Config({Interface(8, 6, 0x50)})}), {8, 6, 0x50}},
      {"no classed interface: last one's subclass and protocol", DeviceDescriptor(0, 2),
       Concat({Config({Interface(0, 5, 6)}), Config({Interface(0, 7, 9)})}), {0, 7, 9}},
      {"short device descriptor", Bytes{18, 1, 0, 2, 0}, {}, {0, 0, 0}},
      {"no configuration", DeviceDescriptor(0, 0), Config({Interface(3, 1, 2)}), {0, 0, 0}},
      {"total length 0", DeviceDescriptor(0, 1), Config({Interface(3, 1, 2)}, 0), {0, 0, 0}},
      {"total length 8", DeviceDescriptor(0, 1), Config({Interface(3, 1, 2)}, 8), {0, 0, 0}},
      {"total length past the data", DeviceDescriptor(0, 1), Config({Interface(3, 1, 2)}, 200), {0, 0, 0}},
      {"second configuration missing", DeviceDescriptor(0, 2), Config({Interface(3, 1, 2)}), {0, 0, 0}},
      {"bLength 0 before the interface", DeviceDescriptor(0, 1),
       Config({Bytes{0, 0x21, 1, 1}, Interface(3, 1, 2)}), {0, 0, 0}},
      {"bLength 1 before the interface", DeviceDescriptor(0, 1),
       Config({Bytes{1, 0x21}, Interface(3, 1, 2)}), {0, 0, 0}},
      {"short interface descriptor", DeviceDescriptor(0, 1), Config({Bytes{6, 4, 0, 0, 1, 3}}), {0, 0, 0}},
      {"interface running past its block", DeviceDescriptor(0, 1), Config({Bytes{9, 4, 0, 0, 1, 3}}),
       {0, 0, 0}},
  };
  int devnum = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimOptions options;
    options.deviceDescriptor = c.device;
    options.configDescriptor = c.config;
    // A node of its own for each case, so no case reads the descriptors of an earlier one.
    ++devnum;
    AddNode(2, devnum, options);
    Attributes attributes = Complete();
    attributes["bDeviceClass"] = "00";
    attributes["bDeviceSubClass"] = "00";
    attributes["bDeviceProtocol"] = "00";
    attributes["busnum"] = "2";
    attributes["devnum"] = std::to_string(devnum);
    const auto device = Build(attributes);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->interfaceClass);
    EXPECT_EQ(device->deviceClass, c.expected.cls);
    EXPECT_EQ(device->subclass, c.expected.subclass);
    EXPECT_EQ(device->protocol, c.expected.protocol);
    // The node must be closed again after broken descriptors as well as after good ones.
    EXPECT_EQ(usbfs_.openFiles(tilo::usbfs_path(2, devnum)), 0);
  }
}

// The attributes ask for an interface class, but bus 1, device 7 has no node. The device is still
// built, with class and subclass left at 0.
TEST_F(BuilderTest, NoNodeGivesClassZero) {
  Attributes attributes = Complete();
  attributes["bDeviceClass"] = "00";
  attributes["bDeviceSubClass"] = "00";
  attributes["bDeviceProtocol"] = "01";
  const auto device = Build(attributes);
  EXPECT_TRUE(device->interfaceClass);
  EXPECT_EQ(device->deviceClass, 0);
  EXPECT_EQ(device->subclass, 0);
  EXPECT_FALSE(device->mtp);  // the node cannot be opened
}

// --- MTP ---------------------------------------------------------------------

Bytes Utf16(const std::string& text) {
  // Two header bytes, then each character with a zero high byte, so "MTP" takes 8 bytes. Suits
  // ASCII text whose total length fits the one length byte.
  Bytes d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
  for (char c : text) d.insert(d.end(), {static_cast<std::uint8_t>(c), 0});
  return d;
}

// "MSFT100" fills 2 + 14 = 16 bytes, which puts the vendor code at offset 16 and a zero at 17, 18
// in all. A smaller size cuts the end off, and the length byte is set to agree: 16 keeps the
// signature but loses the vendor code.
Bytes OsString(std::uint8_t vendorCode, std::size_t size = 18) {
  Bytes d = Utf16("MSFT100");
  d.push_back(vendorCode);
  d.push_back(0);
  d.resize(size);
  d[0] = static_cast<std::uint8_t>(size);
  return d;
}

// Writes the id from offset 18 on and leaves the rest zero. A size of 21 still holds all of "MTP"
// at 18 to 20, so that case is refused for its length and not for its text.
Bytes Feature(const std::string& id, std::size_t size = 40) {
  Bytes d(size, 0);
  for (std::size_t i = 0; i < id.size() && 18 + i < size; ++i) d[18 + i] = static_cast<std::uint8_t>(id[i]);
  return d;
}

// Two ways lead to MTP. One is an interface with at least three endpoints whose name contains
// "MTP"; the other is a vendor-class interface, an "MSFT" string at index 0xEE and a vendor answer
// with "MTP" at offset 18. The second message may fail without changing the result. In the case
// without MSFT, "XXXX100" and a space still put 0x20 at offset 16, so the signature alone is
// wrong.
TEST_F(BuilderTest, MtpProbe) {
  // The vendor answers are keyed by this code, so they are found when the request uses the code
  // read from the OS string.
  constexpr std::uint8_t kCode = 0x20;
  // The name index 4 has no string in the vendor cases, so the name cannot decide them.
  const Bytes vendorInterface = Config({Interface(0xff, 0, 0, 3, 4)});
  const Bytes plainInterface = Config({Interface(0x08, 6, 0x50, 3, 4)});
  struct Case {
    const char* what;
    Bytes config;
    std::map<int, Bytes> strings;
    std::map<std::pair<std::uint8_t, std::uint16_t>, Bytes> vendor;
    bool expected;
  } cases[] = {
      {"MTP in the interface name, UTF-16", plainInterface, {{4, Utf16("Android MTP")}}, {}, true},
      {"MTP in the interface name, ASCII", plainInterface, {{4, {7, 3, 'x', 'M', 'T', 'P'}}}, {}, true},
      {"interface name without MTP", plainInterface, {{4, Utf16("Storage")}}, {}, false},
      {"two endpoints only", Config({Interface(0x06, 1, 1, 2, 4)}), {{4, Utf16("MTP")}}, {}, false},
      {"MSFT and MTP at 18-20, message 2 failing", vendorInterface, {{0xEE, OsString(kCode)}},
       {{{kCode, 4}, Feature("MTP")}}, true},
      {"MSFT and MTP with message 2", vendorInterface, {{0xEE, OsString(kCode)}},
       {{{kCode, 4}, Feature("MTP")}, {{kCode, 5}, Feature("")}}, true},
      {"vendor interface without MSFT", vendorInterface, {{0xEE, Utf16("XXXX100\x20")}},
       {{{kCode, 4}, Feature("MTP")}}, false},
      {"vendor interface, no OS string", vendorInterface, {}, {{{kCode, 4}, Feature("MTP")}}, false},
      {"MSFT without MTP", vendorInterface, {{0xEE, OsString(kCode)}}, {{{kCode, 4}, Feature("PTP")}}, false},
      {"OS answer of 10 bytes", vendorInterface, {{0xEE, OsString(kCode, 10)}},
       {{{kCode, 4}, Feature("MTP")}}, false},
      {"OS answer of 16 bytes", vendorInterface, {{0xEE, OsString(kCode, 16)}},
       {{{kCode, 4}, Feature("MTP")}}, false},
      {"vendor answer of 21 bytes", vendorInterface, {{0xEE, OsString(kCode)}},
       {{{kCode, 4}, Feature("MTP", 21)}}, false},
      {"MSFT on a non-vendor device", plainInterface, {{0xEE, OsString(kCode)}},
       {{{kCode, 4}, Feature("MTP")}}, false},
  };
  std::uint16_t product = 0x100;
  int devnum = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimOptions options;
    options.deviceDescriptor = DeviceDescriptor(0, 1);
    options.configDescriptor = c.config;
    options.rawStrings = c.strings;
    options.vendorAnswers = c.vendor;
    ++devnum;
    AddNode(3, devnum, options);
    Attributes attributes = Complete();
    attributes["busnum"] = "3";
    attributes["devnum"] = std::to_string(devnum);
    // A positive result is remembered for the model, so with a shared product id one true case
    // would turn later false ones true. The decimal digits are read as hex, which does no harm as
    // they still differ.
    attributes["idProduct"] = std::to_string(++product);  // a model of its own
    const auto device = Build(attributes);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->mtp, c.expected);
    EXPECT_EQ(usbfs_.openFiles(tilo::usbfs_path(3, devnum)), 0);
  }
}

// Once a model has shown MTP, later devices of that model keep it, whether they answer without it
// or have no node at all.
TEST_F(BuilderTest, MtpStaysTrueForTheModel) {
  sim::SimOptions mtp;
  mtp.rawStrings[4] = Utf16("MTP");
  AddNode(4, 1, mtp);
  AddNode(4, 2, sim::SimOptions{});
  Attributes attributes = Complete();
  attributes["busnum"] = "4";
  attributes["devnum"] = "1";
  EXPECT_TRUE(Build(attributes)->mtp);
  attributes["devnum"] = "2";  // same model, now answering without MTP
  EXPECT_TRUE(Build(attributes)->mtp);
  attributes["devnum"] = "3";  // same model, cannot be opened
  EXPECT_TRUE(Build(attributes)->mtp);
  // Back on node 2 with a new product id the result is false, which shows that its earlier true
  // came from the cache and that the product id alone separates models.
  attributes["idProduct"] = "6002";  // another model
  attributes["devnum"] = "2";
  EXPECT_FALSE(Build(attributes)->mtp);
}

}  // namespace
}  // namespace corvane::USB
