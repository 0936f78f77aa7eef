#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane {

// How the part after "&SN_" of a USB device id is made ("id_usb_suffix").
enum class UsbIdSuffix {
  kSerial = 0,          // the serial number; nothing when it is empty
  kSerialOrPort = 1,    // the serial number, else "/" and the location
  kSerialAndPort = 2,   // the serial number, then "/" and the location when known
};

// Device ids with an explicit suffix mode; BaseDevice's statics use the
// process-wide mode.
namespace DeviceIds {

// "USB/VID_vvvv&PID_pppp&REV_rrrr" in lower-case hex, then "&SN_" and the
// suffix when there is one. Serial number and location keep 255 bytes each.
std::string Usb(UsbIdSuffix mode, uint16_t vid, uint16_t pid, uint16_t rev,
                const std::string& serial, const std::string& location);
// The USB id rebuilt from its numbers and location only; other ids unchanged.
std::string UsbNoSerial(UsbIdSuffix mode, const std::string& id);
// The mode the setting's value stands for (1 and 2, anything else 0).
UsbIdSuffix SuffixFromSetting(int value);

}  // namespace DeviceIds

// Base of the service's local devices; carries the building and splitting
// of device ids.
class BaseDevice {
 public:
  // Implemented by the USB transport that serves the device.
  class Owner {
   public:
    virtual ~Owner();
    // The device at the owned device's location came back; setting `flag`
    // tells the hot-plug watcher that the owner took it over.
    virtual void DeviceWasAttached(bool& flag) = 0;
    virtual void DeviceWasDetached(std::function<void()> done) = 0;
  };

  BaseDevice();
  virtual ~BaseDevice();
  BaseDevice(const BaseDevice&) = delete;
  BaseDevice& operator=(const BaseDevice&) = delete;

  virtual std::string GetDeviceID() = 0;
  virtual void SetDeviceID(const std::string& id) = 0;
  virtual bool IsHID() const = 0;
  virtual std::string GetLocation() = 0;

  // The USB id under the process-wide suffix mode.
  static std::string DeviceIDFromValues(uint16_t vid, uint16_t pid, uint16_t rev,
                                        const std::string& serial, const std::string& location);
  // "COM/" and the port name.
  static std::string DeviceIDFromValues(const std::string& name);
  // Splits a USB id. False, outputs untouched, when `id` does not begin with
  // "USB/". Otherwise true: the numbers matched before the first character
  // that does not fit are stored, the others keep their values; `serial` is
  // the text after "&SN_" (up to white space, at most 255 bytes), split at a
  // "/USBPORT" into serial and `location` (which is untouched otherwise).
  static bool SplitDeviceId(const std::string& id, uint16_t& vid, uint16_t& pid, uint16_t& rev,
                            std::string& serial, std::string& location);
  // Splits a COM id; true when a name was found.
  static bool SplitDeviceId(const std::string& id, std::string& name);
  // A USB id without its serial number (numbers that do not match count as
  // 0); any other id unchanged.
  static std::string GetDeviceIdNoSerial(const std::string& id);

  // The process-wide mode: read once from "id_usb_suffix" at first need.
  static UsbIdSuffix SuffixMode();

  // Set by the USB transport that serves the device, read by the hot-plug
  // watcher; null until then.
  std::atomic<Owner*> owner{nullptr};

 private:
  static std::atomic<int> st_idUsbSuffix;
};

}  // namespace corvane
