/*
 * Maps a USB class triple to a catalogue text and an icon name. View decides both at once: first
 * from the table of classes that need no further detail, then by subclass and protocol, and last
 * as an unknown device. The public functions each take one half of its result, so text and icon
 * follow the same rules.
 */
#include "gui/usb_classes.h"

#include "gui/ui_text.h"

namespace {

struct ClassView {
  int text;
  const char* icon;
};

// Classes whose view depends on the class alone.
struct ClassRow {
  int usb_class;
  ClassView view;
};

// View searches this table first, so a class listed here never reaches the branches on subclass
// and protocol.
constexpr ClassRow kByClass[] = {
    {1, {IDS_DEVICE_CLASS_AUDIO, "audio_device"}},
    {2, {IDS_DEVICE_CLASS_COMMUNICATIONS, "communications"}},
    {5, {IDS_DEVICE_CLASS_PHYSICAL, "joystick"}},
    {6, {IDS_DEVICE_CLASS_IMAGING, "still_imaging"}},
    {7, {IDS_DEVICE_CLASS_PRINTER, "printer"}},
    {8, {IDS_DEVICE_CLASS_MASS_STORAGE, "server3"}},
    {9, {IDS_DEVICE_CLASS_HUB, "other"}},
    {10, {IDS_DEVICE_CLASS_COMMUNICATIONS, "communications"}},
    {11, {IDS_DEVICE_CLASS_SMARTCARD, "card_reader"}},
    {13, {IDS_DEVICE_CLASS_SECURITY, "security"}},
    {14, {IDS_DEVICE_CLASS_VIDEO, "videocam"}},
    {15, {IDS_DEVICE_CLASS_HEALTHCARE, "heart_monitor"}},
    {16, {IDS_DEVICE_CLASS_AUDIOVIDEO, "audio_video"}},
    {220, {IDS_DEVICE_CLASS_DIAGNOSTIC, "ampermeter"}},
};

constexpr int kHid = 3;
constexpr int kWireless = 224;
constexpr int kMiscellaneous = 239;

ClassView View(int usb_class, int subclass, int protocol) {
  // A negative number from a signed byte still matches: -32 becomes 224, the wireless class.
  usb_class &= 0xff;
  subclass &= 0xff;
  protocol &= 0xff;
  for (const ClassRow& row : kByClass)
    if (row.usb_class == usb_class) return row.view;
  if (usb_class == kHid) {
    if (protocol == 1) return {IDS_DEVICE_CLASS_HID_KEYBOARD, "keyboard2"};
    if (protocol == 2) return {IDS_DEVICE_CLASS_HID_MOUSE, "keyboard2"};
    return {IDS_DEVICE_CLASS_HID_COMMON, "keyboard2"};
  }
  if (usb_class == kWireless) {
    // For example 224/1/4 gets the bluetooth icon, 224/1/2 and 224/2/3 get wifi, and 224/2/4 falls
    // through to other.
    if (subclass == 1 && (protocol == 1 || protocol == 4))
      return {IDS_DEVICE_CLASS_WIRELESS, "bluetooth"};
    if ((subclass == 1 && protocol == 2) || (subclass == 2 && protocol >= 1 && protocol <= 3))
      return {IDS_DEVICE_CLASS_WIRELESS, "wifi"};
    return {IDS_DEVICE_CLASS_WIRELESS, "other"};
  }
  // Only the icon differs from the fallback here; the text stays that of an unknown device.
  if (usb_class == kMiscellaneous && subclass == 4 && protocol >= 1 && protocol <= 7)
    return {IDS_DEVICE_CLASS_UNKNOWN, "wifi"};
  return {IDS_DEVICE_CLASS_UNKNOWN, "other"};
}

}  // namespace

QString UsbClassDescription(int usb_class, int subclass, int protocol) {
  return UiText(View(usb_class, subclass, protocol).text);
}

QString UsbClassIcon(int usb_class, int subclass, int protocol, bool grey) {
  return QString(grey ? ":/res/usbclasses/grey/" : ":/res/usbclasses/") +
         View(usb_class, subclass, protocol).icon + ".png";
}
