/*
 * Pins down the text form of device ids in both directions. USB ids are built from the vendor,
 * product and revision numbers plus a suffix chosen by mode, then split back into parts or
 * stripped of their serial; serial ports use the shorter "COM/" form. The table tests pass the
 * mode in themselves. The last test relies on the mode that the process loads from its
 * configuration, so the order of its steps matters.
 */
#include "core/base_device.h"

#include <string>

#include <gtest/gtest.h>

#include "core/serial_port_checks.h"
#include "core/settings_global.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

using M = UsbIdSuffix;
// The numbers 0x46d, 0xa5 and 0x100 in their built form: lower-case hex, padded with zeros to four
// digits.
constexpr const char* kBase = "USB/VID_046d&PID_00a5&REV_0100";

// With kSerial the location never shows. With kSerialOrPort it stands in only when the serial is
// empty, and with kSerialAndPort it follows whatever serial there is. An empty serial before a
// location still leaves its "&SN_" marker, as in "&SN_/USBPORT3", while two empty parts give no
// suffix at all.
TEST(DeviceIdTest, BuildByMode) {
  // Serial and location are each cut to 255 characters on their own, so the longest suffix here
  // has 4 + 255 + 1 + 255 = 515 characters.
  const std::string serial300(300, 's');
  const std::string location300(300, 'l');
  struct Case {
    M mode;
    std::string serial, location, expected_suffix;
  } cases[] = {
      {M::kSerial, "", "", ""},
      {M::kSerialOrPort, "", "", ""},
      {M::kSerialAndPort, "", "", ""},
      {M::kSerial, "ABC", "USBPORT3", "&SN_ABC"},
      {M::kSerialOrPort, "ABC", "USBPORT3", "&SN_ABC"},
      {M::kSerialAndPort, "ABC", "USBPORT3", "&SN_ABC/USBPORT3"},
      {M::kSerial, "", "USBPORT3", ""},
      {M::kSerialOrPort, "", "USBPORT3", "&SN_/USBPORT3"},
      {M::kSerialAndPort, "", "USBPORT3", "&SN_/USBPORT3"},
      {M::kSerialAndPort, "ABC", "", "&SN_ABC"},
      {M::kSerial, serial300, "", "&SN_" + serial300.substr(0, 255)},
      {M::kSerialAndPort, serial300, location300,
       "&SN_" + serial300.substr(0, 255) + "/" + location300.substr(0, 255)},
      // Nothing is escaped: a blank stays in the id.
      {M::kSerial, "A B&C", "", "&SN_A B&C"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DeviceIds::Usb(c.mode, 0x46d, 0xa5, 0x100, c.serial, c.location),
              kBase + c.expected_suffix)
        << static_cast<int>(c.mode) << " " << c.serial.substr(0, 8) << " " << c.location;
  EXPECT_EQ(DeviceIds::Usb(M::kSerial, 0xFFFF, 0, 0xABCD, "", ""),
            "USB/VID_ffff&PID_0000&REV_abcd");
}

// The location begins at the first "/USBPORT": "A/USBPORT1/USBPORT2" gives serial "A" and location
// "USBPORT1/USBPORT2", while "ABC/PORT3" is all serial. A serial ends at a blank or after 255
// characters, so long_suffix yields 200 S, the slash and 54 L. Hex fields take either case and at
// most four digits: "12345" reads as 0x1234, and the leftover 5 stops the match before PID.
TEST(DeviceIdTest, SplitUsb) {
  const std::string long_suffix = std::string(200, 'S') + "/" + std::string(200, 'L');
  struct Case {
    std::string id;
    bool result;
    uint16_t vid, pid, rev;  // 7 means "kept its previous value"
    std::string serial, location;
  } cases[] = {
      {std::string(kBase) + "&SN_ABC/USBPORT3", true, 0x46d, 0xa5, 0x100, "ABC", "USBPORT3"},
      {std::string(kBase) + "&SN_ABC/PORT3", true, 0x46d, 0xa5, 0x100, "ABC/PORT3", "keep"},
      {std::string(kBase) + "&SN_/USBPORT3", true, 0x46d, 0xa5, 0x100, "", "USBPORT3"},
      {std::string(kBase) + "&SN_A/USBPORT1/USBPORT2", true, 0x46d, 0xa5, 0x100, "A",
       "USBPORT1/USBPORT2"},
      {"USB/VID_046D&PID_00A5&REV_0100", true, 0x46d, 0xa5, 0x100, "", "keep"},
      {std::string(kBase) + "&SN_A B", true, 0x46d, 0xa5, 0x100, "A", "keep"},
      {std::string(kBase) + "&SN_" + long_suffix, true, 0x46d, 0xa5, 0x100,
       long_suffix.substr(0, 255), "keep"},
      // Matching stops at the first character that does not fit.
      {"USB/VID_46d&PID_xyz", true, 0x46d, 7, 7, "", "keep"},
      {"USB/VID_12345&PID_0001&REV_0002", true, 0x1234, 7, 7, "", "keep"},
      {"USB/garbage&SN_ABC", true, 7, 7, 7, "", "keep"},
      {"USB/", true, 7, 7, 7, "", "keep"},
      {"COM/ttyS0", false, 7, 7, 7, "keep", "keep"},
      {"usb/VID_046d", false, 7, 7, 7, "keep", "keep"},
      {"", false, 7, 7, 7, "keep", "keep"},
  };
  for (const auto& c : cases) {
    // The outputs start from marker values to show which ones the call writes. Once the id begins
    // with "USB/" the serial is overwritten, if only with an empty string, whereas the location
    // and the numbers change only when they are found. An id without that prefix leaves all five
    // alone.
    uint16_t vid = 7, pid = 7, rev = 7;
    std::string serial = "keep", location = "keep";
    EXPECT_EQ(BaseDevice::SplitDeviceId(c.id, vid, pid, rev, serial, location), c.result) << c.id;
    EXPECT_EQ(vid, c.vid) << c.id;
    EXPECT_EQ(pid, c.pid) << c.id;
    EXPECT_EQ(rev, c.rev) << c.id;
    EXPECT_EQ(serial, c.serial) << c.id;
    EXPECT_EQ(location, c.location) << c.id;
  }
}

TEST(DeviceIdTest, BuiltIdsSplitBack) {
  for (M mode : {M::kSerial, M::kSerialOrPort, M::kSerialAndPort}) {
    const std::string id = DeviceIds::Usb(mode, 0xbeef, 0x1, 0x2000, "SER1", "USBPORT7");
    uint16_t vid = 0, pid = 0, rev = 0;
    std::string serial, location;
    ASSERT_TRUE(BaseDevice::SplitDeviceId(id, vid, pid, rev, serial, location));
    EXPECT_EQ(vid, 0xbeef);
    EXPECT_EQ(pid, 0x1);
    EXPECT_EQ(rev, 0x2000);
    EXPECT_EQ(serial, "SER1");
    // With a serial present only kSerialAndPort writes the location into the id, so in the other
    // two modes "USBPORT7" is lost and the location keeps its empty start value.
    EXPECT_EQ(location, mode == M::kSerialAndPort ? "USBPORT7" : "");
  }
}

// The id is rebuilt from its parsed parts, not just shortened: upper-case digits come back in
// lower case, and "USB/nothing" turns into an id of zeros. Modes 1 and 2 keep a location behind an
// empty serial, mode 0 drops it too. Ids that do not start with "USB/" come back unchanged.
TEST(DeviceIdTest, WithoutSerialByMode) {
  struct Case {
    std::string id;
    std::string expected[3];  // modes 0, 1, 2
  } cases[] = {
      {std::string(kBase) + "&SN_ABC", {kBase, kBase, kBase}},
      {std::string(kBase) + "&SN_ABC/USBPORT3",
       {kBase, std::string(kBase) + "&SN_/USBPORT3", std::string(kBase) + "&SN_/USBPORT3"}},
      {std::string(kBase) + "&SN_/USBPORT3",
       {kBase, std::string(kBase) + "&SN_/USBPORT3", std::string(kBase) + "&SN_/USBPORT3"}},
      {"USB/VID_046D&PID_00A5&REV_0100", {kBase, kBase, kBase}},
      {"USB/nothing", {"USB/VID_0000&PID_0000&REV_0000", "USB/VID_0000&PID_0000&REV_0000",
                       "USB/VID_0000&PID_0000&REV_0000"}},
      {"COM/ttyS0", {"COM/ttyS0", "COM/ttyS0", "COM/ttyS0"}},
      {"other", {"other", "other", "other"}},
  };
  // The loop counter is cast to the mode and also indexes the expected ids, so the columns depend
  // on the numeric values of the enumerators.
  for (const auto& c : cases)
    for (int mode = 0; mode < 3; ++mode)
      EXPECT_EQ(DeviceIds::UsbNoSerial(static_cast<M>(mode), c.id), c.expected[mode])
          << c.id << " mode " << mode;
}

TEST(DeviceIdTest, SerialPorts) {
  EXPECT_EQ(BaseDevice::DeviceIDFromValues("ttyUSB0"), "COM/ttyUSB0");
  struct Case {
    const char* id;
    bool result;
    std::string name;
  } cases[] = {
      {"COM/ttyUSB0", true, "ttyUSB0"},
      {"COM/", false, ""},
      {"COM/two words", true, "two"},
      {"USB/VID_0001", false, "keep"},
  };
  // A failed split can still write the name: "COM/" returns false and empties it, while an id with
  // another prefix leaves "keep" in place. A blank ends the name, so "two words" gives "two".
  for (const auto& c : cases) {
    std::string name = "keep";
    EXPECT_EQ(BaseDevice::SplitDeviceId(c.id, name), c.result) << c.id;
    EXPECT_EQ(name, c.name) << c.id;
  }
  EXPECT_EQ(IsVComNameValid("COM9"), 0);
  EXPECT_FALSE(VerifyPortBusy("ttyS0"));
}

TEST(DeviceIdTest, SettingMapsToMode) {
  EXPECT_EQ(DeviceIds::SuffixFromSetting(1), M::kSerialOrPort);
  EXPECT_EQ(DeviceIds::SuffixFromSetting(2), M::kSerialAndPort);
  // Any setting but 1 and 2 tried here, negative ones included, falls back to kSerial.
  for (int other : {0, -1, 3, 100}) EXPECT_EQ(DeviceIds::SuffixFromSetting(other), M::kSerial);
}

// A bare device that remembers its id and reports no location; the test below needs one because
// creating a device is part of what it checks.
class Device : public BaseDevice {
 public:
  std::string GetDeviceID() override { return id_; }
  void SetDeviceID(const std::string& id) override { id_ = id; }
  bool IsHID() const override { return false; }
  std::string GetLocation() override { return {}; }

 private:
  std::string id_;
};

// Each test runs in a process of its own, so the mode is still unloaded here.
TEST(DeviceIdTest, ProcessModeIsReadOnceFromTheConfiguration) {
  testing::TempRoot root;
  ASSERT_TRUE(Settings::Global::Set("id_usb_suffix", 2));
  Device device;
  EXPECT_EQ(device.owner.load(), nullptr);
  // Changing the setting now must have no effect. The expected mode matches the earlier value 2,
  // so it has to be read between the two Set calls, where the device is created.
  ASSERT_TRUE(Settings::Global::Set("id_usb_suffix", 0));
  EXPECT_EQ(BaseDevice::SuffixMode(), M::kSerialAndPort);
  EXPECT_EQ(BaseDevice::DeviceIDFromValues(0x46d, 0xa5, 0x100, "ABC", "USBPORT3"),
            std::string(kBase) + "&SN_ABC/USBPORT3");
  // This overload takes no mode and uses the loaded one: under kSerialAndPort the location
  // survives, where kSerial would have left the bare base id.
  EXPECT_EQ(BaseDevice::GetDeviceIdNoSerial(std::string(kBase) + "&SN_ABC/USBPORT3"),
            std::string(kBase) + "&SN_/USBPORT3");
}

}  // namespace
}  // namespace corvane
