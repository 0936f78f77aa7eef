/*
 * Builds the text ids of USB and COM devices and takes them apart again, for example
 * "USB/VID_1234&PID_5678&REV_0100&SN_A1" and "COM/ttyS0". The setting "id_usb_suffix" chooses
 * whether a USB id ends in the serial, the port or both; SuffixMode reads it on first use and
 * keeps it for the process. DeviceIDFromValues passes that mode to DeviceIds::Usb, and
 * SplitDeviceId goes the other way. UsbNoSerial joins the two, splitting an id and building it
 * anew without its serial.
 */
#include "core/base_device.h"

#include <cctype>
#include <cstdio>

#include "core/settings_global.h"

namespace corvane {

namespace {

constexpr size_t kPartLimit = 255;
constexpr const char* kUsbPrefix = "USB/";
constexpr const char* kComPrefix = "COM/";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The cast is needed because isspace is undefined for negative values, which a plain char can have
// for bytes from 0x80 up.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A whitespace-delimited word as a scanf "%255s" takes it: blanks before it
// are skipped, then at most 255 bytes up to the next blank.
std::string Word(const std::string& text, size_t at) {
  while (at < text.size() && IsBlank(text[at])) ++at;
  // When only blanks were left, `at` equals the size here and substr returns an empty word.
  size_t end = at;
  while (end < text.size() && end - at < kPartLimit && !IsBlank(text[end])) ++end;
  return text.substr(at, end - at);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches `literal` then one to four hex digits at `at`; false leaves
// `value` untouched.
bool MatchNumber(const std::string& text, size_t& at, const char* literal, uint16_t& value) {
  const std::string expected(literal);
  if (text.compare(at, expected.size(), expected) != 0) return false;
  size_t position = at + expected.size();
  unsigned number = 0;
  size_t digits = 0;
  // Four hex digits are the most a uint16_t can hold. "VID_12345" gives 0x1234 and leaves the
  // position at the "5", where the next literal then fails to match.
  for (; digits < 4 && position < text.size(); ++digits, ++position) {
    const int digit = HexDigit(text[position]);
    if (digit < 0) break;
    number = number * 16 + static_cast<unsigned>(digit);
  }
  if (digits == 0) return false;
  value = static_cast<uint16_t>(number);
  // Moved only on a full match, so calls chained with && each start where the last one ended.
  at = position;
  return true;
}

}  // namespace

namespace DeviceIds {

// Every value other than 1 and 2, the default 0 included, means the serial alone.
UsbIdSuffix SuffixFromSetting(int value) {
  if (value == 1) return UsbIdSuffix::kSerialOrPort;
  if (value == 2) return UsbIdSuffix::kSerialAndPort;
  return UsbIdSuffix::kSerial;
}

std::string Usb(UsbIdSuffix mode, uint16_t vid, uint16_t pid, uint16_t rev,
                const std::string& serial, const std::string& location) {
  // The text always takes 26 characters and a zero, since each number is padded to four digits and
  // cannot exceed them.
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, "VID_%04x&PID_%04x&REV_%04x", unsigned{vid},
                unsigned{pid}, unsigned{rev});
  std::string id = std::string(kUsbPrefix) + numbers;

  const std::string serial_part = serial.substr(0, kPartLimit);
  // The slash divides serial from port; SplitDeviceId finds it again when the location starts with
  // "USBPORT".
  const std::string port_part = location.empty() ? std::string() : "/" + location.substr(0, kPartLimit);
  std::string suffix = serial_part;
  // With serial "A1" and location "USBPORT1", kSerialOrPort gives "&SN_A1" and kSerialAndPort
  // "&SN_A1/USBPORT1". With no serial, both give "&SN_/USBPORT1".
  if (mode == UsbIdSuffix::kSerialOrPort && serial_part.empty()) suffix = port_part;
  if (mode == UsbIdSuffix::kSerialAndPort) suffix += port_part;
  if (!suffix.empty()) id += "&SN_" + suffix;
  return id;
}

// In kSerial mode the result ends after the revision. In the other two modes a port found in the
// id is kept: "&SN_A1/USBPORT1" becomes "&SN_/USBPORT1" under kSerialAndPort.
std::string UsbNoSerial(UsbIdSuffix mode, const std::string& id) {
  if (!StartsWith(id, kUsbPrefix)) return id;
  uint16_t vid = 0, pid = 0, rev = 0;
  std::string serial, location;
  BaseDevice::SplitDeviceId(id, vid, pid, rev, serial, location);
  return Usb(mode, vid, pid, rev, std::string(), location);
}

}  // namespace DeviceIds

// A negative value means the setting has not been read yet.
std::atomic<int> BaseDevice::st_idUsbSuffix{-1};

BaseDevice::Owner::~Owner() = default;

BaseDevice::BaseDevice() { SuffixMode(); }

BaseDevice::~BaseDevice() = default;

UsbIdSuffix BaseDevice::SuffixMode() {
  int mode = st_idUsbSuffix.load();
  if (mode < 0) {
    // Threads that race here read the same setting and store the same value.
    mode = static_cast<int>(
        DeviceIds::SuffixFromSetting(Settings::Global::Get("id_usb_suffix", 0)));
    st_idUsbSuffix.store(mode);
  }
  return static_cast<UsbIdSuffix>(mode);
}

std::string BaseDevice::DeviceIDFromValues(uint16_t vid, uint16_t pid, uint16_t rev,
                                           const std::string& serial,
                                           const std::string& location) {
  return DeviceIds::Usb(SuffixMode(), vid, pid, rev, serial, location);
}

std::string BaseDevice::DeviceIDFromValues(const std::string& name) { return kComPrefix + name; }

// True as soon as the prefix matches, even if the rest does not. A number that fails to match
// keeps the caller's value, and so does `location` when no port is found, so callers should
// initialise them; `serial` is always written.
bool BaseDevice::SplitDeviceId(const std::string& id, uint16_t& vid, uint16_t& pid,
                               uint16_t& rev, std::string& serial, std::string& location) {
  if (!StartsWith(id, kUsbPrefix)) return false;
  size_t at = 4;
  std::string suffix;
  // The order matters: each match moves `at` on to the next part. If one fails, the suffix stays
  // empty and so does the serial.
  if (MatchNumber(id, at, "VID_", vid) && MatchNumber(id, at, "&PID_", pid) &&
      MatchNumber(id, at, "&REV_", rev) && id.compare(at, 4, "&SN_") == 0)
    suffix = Word(id, at + 4);
  const size_t port = suffix.find("/USBPORT");
  if (port != std::string::npos) {
    // "A1/USBPORT1" is split into location "USBPORT1" and serial "A1"; the location is copied
    // before the resize cuts it off.
    location = suffix.substr(port + 1);
    suffix.resize(port);
  }
  serial = std::move(suffix);
  return true;
}

bool BaseDevice::SplitDeviceId(const std::string& id, std::string& name) {
  if (!StartsWith(id, kComPrefix)) return false;
  name = Word(id, 4);
  // "COM/" with nothing or only blanks after it is refused, though `name` has been emptied by
  // then.
  return !name.empty();
}

std::string BaseDevice::GetDeviceIdNoSerial(const std::string& id) {
  if (!StartsWith(id, kUsbPrefix)) return id;
  return DeviceIds::UsbNoSerial(SuffixMode(), id);
}

}  // namespace corvane
