#pragma once

#include <QString>

// What a USB device's row shows for its class triple: a catalogue text and an
// icon of the resource tree. Only the low eight bits of each number count.
QString UsbClassDescription(int usb_class, int subclass, int protocol);
// ":/res/usbclasses/<name>.png", or ":/res/usbclasses/grey/<name>.png" for
// the grey form of a device the user cannot use.
QString UsbClassIcon(int usb_class, int subclass, int protocol, bool grey);
