/*
 * Pins down how USB and COM device objects classify and identify themselves. Make builds a
 * LinuxDevice and fills it through Update, which supplies the numbers, texts and location that the
 * HID and id tests read back. Ids are tested in both directions: SetDeviceID parses one into
 * fields, and GetDeviceID builds one from fields, the latter in child processes so that each
 * suffix mode starts fresh. The COM test runs the same calls on a port object, whose id follows
 * its port name.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/settings_global.h"
#include "tests/support/temp_root.h"
#include "usb/devices/com_device.h"
#include "usb/devices/linux_device.h"

namespace corvane::USB {
namespace {

std::shared_ptr<LinuxDevice> Make(std::uint16_t vid, std::uint8_t cls, std::uint8_t protocol,
                                  bool fromInterface = false) {
  auto device = std::make_shared<LinuxDevice>("1-1.2");
  device->Update(vid, 0x1234, 0x0100, "SN1", cls, 1, protocol, Device::kFull, "Maker", "Thing",
                 fromInterface, false);
  return device;
}

TEST(UsbDeviceTest, IsHidByClassProtocolAndVendor) {
  // For these vendors class 3 alone is not enough: protocol 1 or 2 is needed too, so 0 and 3 both
  // give false.
  const std::uint16_t listed[] = {0x0403, 0x0529, 0x064F, 0x0925, 0x096E,
                                  0x0A89, 0x1547, 0x3689, 0x465A};
  for (const bool fromInterface : {false, true}) {
    for (const std::uint16_t vid : listed) {
      EXPECT_FALSE(Make(vid, 3, 0, fromInterface)->IsHID()) << std::hex << vid;
      EXPECT_TRUE(Make(vid, 3, 1, fromInterface)->IsHID()) << std::hex << vid;
      EXPECT_TRUE(Make(vid, 3, 2, fromInterface)->IsHID()) << std::hex << vid;
      EXPECT_FALSE(Make(vid, 3, 3, fromInterface)->IsHID()) << std::hex << vid;
    }
    // Other vendors are HID with class 3 whatever the protocol. 0x0404 sits next to the listed
    // 0x0403, so a range match would fail here.
    for (const std::uint16_t vid : {0x046D, 0x0000, 0x0404, 0xFFFF}) {
      for (const std::uint8_t protocol : {0, 1, 2, 7})
        EXPECT_TRUE(Make(vid, 3, protocol, fromInterface)->IsHID()) << std::hex << vid;
    }
    for (const std::uint8_t cls : {0, 2, 8, 0xFF})
      EXPECT_FALSE(Make(0x046D, cls, 1, fromInterface)->IsHID()) << int{cls};
  }
}

TEST(UsbDeviceTest, FreshObjectHasNoSpeedAndEmptyTexts) {
  LinuxDevice device("3-4");
  EXPECT_EQ(device.speed, Device::kNoSpeed);
  EXPECT_EQ(device.speed, -1);
  EXPECT_TRUE(device.manufacturer.empty() && device.product.empty() && device.serial.empty());
  // The constructor's name is visible through kernel_devname at once, but GetLocation stays empty
  // until the first Update.
  EXPECT_TRUE(device.GetLocation().empty());
  EXPECT_EQ(device.kernel_devname(), "3-4");
  EXPECT_EQ(device.owner.load(), nullptr);
  device.Update(1, 2, 3, "", 0, 0, 0, Device::kHigh, "", "", false, false);
  EXPECT_EQ(device.GetLocation(), "3-4");
}

TEST(UsbDeviceTest, SetDeviceIdTakesNumbersAndSerialButKeepsLocation) {
  auto device = Make(0x0403, 0, 0);
  // The numbers are read as hexadecimal, and the serial ends at the slash. The USBPORT9 tail must
  // not replace the location.
  device->SetDeviceID("USB/VID_1a2b&PID_3c4d&REV_0200&SN_NEW/USBPORT9");
  EXPECT_EQ(device->vendorId, 0x1a2b);
  EXPECT_EQ(device->productId, 0x3c4d);
  EXPECT_EQ(device->revision, 0x0200);
  EXPECT_EQ(device->serial, "NEW");
  EXPECT_EQ(device->GetLocation(), "1-1.2");
  device->SetDeviceID("COM/ttyS0");  // not a USB id: nothing changes
  EXPECT_EQ(device->vendorId, 0x1a2b);
}

// The suffix mode is read once per process, so each mode runs in a child.
TEST(UsbDeviceTest, DeviceIdUnderEachSuffixMode) {
  // This style starts the test binary again for the child, so no mode read earlier in this process
  // carries over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Mode 0 leaves the location out, mode 1 adds it only when the serial is empty, and mode 2 adds
  // it in both cases.
  struct Case {
    int mode;
    std::string withSerial, withoutSerial;
  } cases[] = {
      {0, "USB/VID_0403&PID_6001&REV_0600&SN_A1", "USB/VID_0403&PID_6001&REV_0600"},
      {1, "USB/VID_0403&PID_6001&REV_0600&SN_A1", "USB/VID_0403&PID_6001&REV_0600&SN_/2-1"},
      {2, "USB/VID_0403&PID_6001&REV_0600&SN_A1/2-1", "USB/VID_0403&PID_6001&REV_0600&SN_/2-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          // The child ends by _Exit, which runs no destructor: the root is
          // gone before it.
          const int code = [&] {
            testing::TempRoot root;
            // The mode must be stored before the first GetDeviceID call. Exit codes 3, 4 and 5
            // tell which step failed.
            if (!Settings::Global::Set("id_usb_suffix", c.mode)) return 3;
            LinuxDevice device("2-1");
            device.Update(0x0403, 0x6001, 0x0600, "A1", 0, 0, 0, Device::kFull, "", "", false,
                          false);
            if (device.GetDeviceID() != c.withSerial) return 4;
            device.serial.clear();
            if (device.GetDeviceID() != c.withoutSerial) return 5;
            return 0;
          }();
          std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "mode " << c.mode;
  }
}

TEST(ComDeviceTest, IdIsThePortNameAndNeverHid) {
  COM::Device port;
  port.Update("ttyUSB0", "a", "b", "c", "d", "e", true);
  EXPECT_EQ(port.GetDeviceID(), "COM/ttyUSB0");
  EXPECT_EQ(port.GetLocation(), "ttyUSB0");
  EXPECT_FALSE(port.IsHID());
  port.SetDeviceID("COM/other");
  EXPECT_EQ(port.GetDeviceID(), "COM/ttyUSB0");
  std::shared_ptr<BaseDevice> any = std::make_shared<COM::Device>();
  EXPECT_EQ(std::dynamic_pointer_cast<Device>(any), nullptr);
}

}  // namespace
}  // namespace corvane::USB
