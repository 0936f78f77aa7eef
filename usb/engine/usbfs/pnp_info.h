#pragma once

#include <linux/usb/ch9.h>

#include <string>

namespace tilo {

// The plug-and-play facts of a local USB device.
struct PnPInfo {
  int busnum = 0;
  int devnum = 0;
  int parent_devnum = 0;
  usb_device_descriptor descriptor{};
  int devClass = 0;
  int devSubClass = 0;
  int devProtocol = 0;
  bool composite = false;
  bool mtp = false;
  bool uas = false;
  bool removable = false;
  int bNumInterfaces = 0;
  usb_device_speed speed = USB_SPEED_UNKNOWN;
  int RootHubPortNumber = 0;
  int HubPortNumber[5] = {};
  std::string product;
  std::string manufacturer;
  std::string serial;
  int root_hub_vid = 0;
  int root_hub_pid = 0;
  int root_hub_rev = 0;
  int root_hub_bcdUSB = 0;
  std::string root_hub_product;
};

// Fills `info` for the device with this sysfs name ("1-1.4", or "usb1" for a
// root hub) from sysfs, its usbfs node and udev. False (logged) at the first
// step that fails, with the fields read so far left in place.
bool initPnPInfo(PnPInfo& info, const std::string& devName, bool keepCompositeClass);

bool isValid(const PnPInfo& info);
// The device's port on its own parent hub; 0 for an invalid record.
int get_portnum(const PnPInfo& info);
usb_device_speed speed_from_bcdUSB(int bcd);
int bcdUSB_from_speed(usb_device_speed speed);
std::string asString(const PnPInfo& info);

}  // namespace tilo
