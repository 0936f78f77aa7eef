/*
 * Builds the plug-and-play record of one USB device and offers helpers to check, convert and print
 * it. initPnPInfo reads the sysfs attributes, derives bus and ports from the device name, looks up
 * the parent, loads the descriptors, and then settles class, probe flags and root hub data. The
 * order matters, since the later steps use the busnum, devnum and descriptor left in the record by
 * earlier ones. A step that fails ends the fill, and the finished record must still pass isValid.
 */
#include "usb/engine/usbfs/pnp_info.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "usb/engine/core/bus_ports.h"
#include "usb/engine/core/log.h"
#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/usbfs/device_probes.h"
#include "usb/engine/usbfs/sysfs_reader.h"

namespace tilo {
namespace {

using sysfs::AttributeRow;
using sysfs::kDecimal;
using sysfs::kOptional;
using sysfs::kString;

// The text is the sysfs speed in Mbit/s and is compared as a string, which keeps "1.5" exact. Any
// other value becomes USB_SPEED_UNKNOWN, which does not fail the fill.
usb_device_speed speedFromText(const std::string& text) {
  if (text == "5000") return USB_SPEED_SUPER;
  if (text == "480") return USB_SPEED_HIGH;
  if (text == "12") return USB_SPEED_FULL;
  if (text == "1.5") return USB_SPEED_LOW;
  return USB_SPEED_UNKNOWN;
}

// The first port is the one on the root hub and the rest go down hub by hub: ports 4 and 2 give
// RootHubPortNumber 4 and HubPortNumber {2, 0, 0, 0, 0}. One root port plus five array entries
// make six the limit. A root hub has no ports and keeps zeros.
bool fillHubPortNumbers(PnPInfo& info, const std::string& devName) {
  std::vector<int> ports;
  if (!quenmark::splitBusPorts(info.busnum, ports, devName)) {
    Log::printf(3, "%s: failed to split bus ports for '%s'", "fillHubPortNumbers", devName.c_str());
    return false;
  }
  info.RootHubPortNumber = 0;
  std::memset(info.HubPortNumber, 0, sizeof info.HubPortNumber);
  if (ports.empty()) return true;
  if (ports.size() > 6) {
    Log::printf(3, "%s: index (%d) out of range (%d)", "fillHubPortNumbers", 5, 5);
    return false;
  }
  info.RootHubPortNumber = ports[0];
  for (std::size_t i = 1; i < ports.size(); ++i) info.HubPortNumber[i - 1] = ports[i];
  return true;
}

// A device without a parent succeeds with parent_devnum 0, which isValid later accepts only for a
// root hub. When a parent is named, its devnum must be readable and positive.
bool fill_parent_devnum(PnPInfo& info, const std::string& devName) {
  std::string parent;
  int port = 0;
  if (!quenmark::getHubPort(parent, port, devName)) {
    Log::printf(3, "%s(%s): invalid dev_name", "fill_parent_devnum", devName.c_str());
    return false;
  }
  info.parent_devnum = 0;
  if (parent.empty()) return true;
  if (!sysfs::readAttributes(sysfs::devicesDirectory() + parent,
                             {{"busnum", kDecimal | kOptional},
                              {"devnum", kDecimal, nullptr, &info.parent_devnum}}))
    return false;
  return info.parent_devnum > 0;
}

bool fill_class_info(PnPInfo& info, const std::string& devName, bool keepCompositeClass,
                     DescriptorBytes config, int activeConfiguration) {
  const usb_config_descriptor block{config};
  // Kept before the fallback below overwrites the count: it tells later whether sysfs itself
  // reported interfaces, and so whether an interface directory is worth reading.
  const int sysfsInterfaces = info.bNumInterfaces;
  if (info.bNumInterfaces < 1) info.bNumInterfaces = block.bNumInterfaces();
  // Class 0xef, subclass 2, protocol 1 marks a device that groups its interfaces by association
  // descriptors. Like class 0, it leaves the real classes to the interfaces, so both can count as
  // composite, given a single configuration and at least two interfaces.
  const bool associated = info.devClass == 0xef && info.devSubClass == 2 && info.devProtocol == 1;
  info.composite = (info.devClass == 0 || associated) &&
                   info.descriptor.bNumConfigurations == 1 && info.bNumInterfaces > 1;

  const std::string key = deviceModelKey(info.descriptor.idVendor, info.descriptor.idProduct,
                                         info.descriptor.bcdDevice);
  info.mtp = probeMtp(key, devName, info.busnum, info.devnum, info.descriptor.bDeviceClass);
  info.uas = probeUas(key, devName, info.busnum, info.devnum);
  info.removable = probeRemovable(key, sysfs::devicesDirectory() + devName);
  Log::printf(7, "%s is %s removable device, UAS is %s supported", devName.c_str(),
              info.removable ? "" : "not", info.uas ? "" : "not");

  if (info.composite) {
    Log::printf(7, "%s is a composite device", devName.c_str());
    // Without keepCompositeClass, a composite device always reports 0/0/0. With it, 0xef/2/1 is
    // kept by the check that follows, while class 0 goes on to take the class of interface 0.
    if (!keepCompositeClass) {
      info.devClass = info.devSubClass = info.devProtocol = 0;
      return true;
    }
  }
  if (info.devClass != 0) return true;

  bool found = false;
  if (sysfsInterfaces >= 1) {
    // Names interface 0 of the active configuration, for example "1-4:1.0" for device "1-4" with
    // configuration 1.
    const std::string interfaceDirectory = sysfs::devicesDirectory() + devName + ":" +
                                           std::to_string(activeConfiguration) + ".0";
    // Read into locals, so that a triple cut short by a missing attribute leaves the record's
    // class untouched. These rows carry no kDecimal flag and are parsed as hexadecimal: "ff" gives
    // 255.
    int triple[3] = {};
    if (sysfs::readAttributes(interfaceDirectory, {{"bInterfaceClass", 0, nullptr, &triple[0]},
                                                   {"bInterfaceSubClass", 0, nullptr, &triple[1]},
                                                   {"bInterfaceProtocol", 0, nullptr, &triple[2]}})) {
      info.devClass = triple[0];
      info.devSubClass = triple[1];
      info.devProtocol = triple[2];
      Log::printf(7, "%s: class(%#x)/sub(%#x)/prot(%#x) read from interface #%d of active configuration #%d",
                  devName.c_str(), info.devClass, info.devSubClass, info.devProtocol, 0,
                  activeConfiguration);
      return true;
    }
    // The loaded block describes one configuration only. If another one is active, its interface 0
    // would give the wrong class, so the lookup stops here; a composite device still passes, as it
    // can do without a class.
    if (activeConfiguration != block.bConfigurationValue()) {
      Log::printf(3, "Can't retrieve class/sub/prot of %s with active configuration #%d",
                  devName.c_str(), activeConfiguration);
      return info.composite;
    }
  }
  const usb_interface_descriptor interface{find_interface(config, 0, 0)};
  if (!interface.bytes.empty()) {
    info.devClass = interface.bInterfaceClass();
    info.devSubClass = interface.bInterfaceSubClass();
    info.devProtocol = interface.bInterfaceProtocol();
    Log::printf(7, "%s: class/sub/prot read from interface #%d, altsettings #%d of configuration #%d",
                devName.c_str(), 0, 0, block.bConfigurationValue());
    found = true;
  } else {
    Log::printf(3, "%s: can't retrieve class/sub/prot", devName.c_str());
  }
  return found || info.composite;
}

// The root hub's directory is "usb" plus the bus number, such as "usb1" for bus 1. Its product
// text may be missing, but its devnum and descriptors may not.
bool fill_root_hub_info(PnPInfo& info) {
  const std::string directory = sysfs::devicesDirectory() + "usb" + std::to_string(info.busnum);
  int rootDevnum = 0;
  if (!sysfs::readAttributes(directory, {{"product", kString | kOptional, &info.root_hub_product},
                                         {"busnum", kDecimal | kOptional},
                                         {"devnum", kDecimal, nullptr, &rootDevnum}})) {
    Log::printf(3, "%s: failed to read root hub info from '%s'", "fill_root_hub_info",
                directory.c_str());
    return false;
  }
  const sysfs::DeviceDescriptors root = sysfs::read_config(directory, info.busnum, rootDevnum);
  if (root.bytes.empty()) {
    Log::printf(3, "%s: failed to read root hub descriptors from '%s'", "fill_root_hub_info",
                directory.c_str());
    return false;
  }
  usb_device_descriptor descriptor{};
  std::memcpy(&descriptor, root.bytes.data(), sizeof descriptor);
  info.root_hub_bcdUSB = descriptor.bcdUSB;
  info.root_hub_vid = descriptor.idVendor;
  info.root_hub_pid = descriptor.idProduct;
  info.root_hub_rev = descriptor.bcdDevice;
  return true;
}

}  // namespace

bool initPnPInfo(PnPInfo& info, const std::string& devName, bool keepCompositeClass) {
  if (devName.empty()) {
    Log::printf(3, "%s: empty dev_name", "initPnPInfo");
    return false;
  }
  const std::string directory = sysfs::devicesDirectory() + devName;
  std::string speed;
  int activeConfiguration = 0;
  // Cleared because the attribute is optional: a missing one leaves the field alone, and a reused
  // record would keep its old count.
  info.bNumInterfaces = 0;
  // The busnum row has no destination, so it only logs a missing attribute; the number itself is
  // set while the device name is split.
  if (!sysfs::readAttributes(directory,
                             {{"manufacturer", kString | kOptional, &info.manufacturer},
                              {"product", kString | kOptional, &info.product},
                              {"serial", kString | kOptional, &info.serial},
                              {"speed", kString, &speed},
                              {"busnum", kDecimal | kOptional},
                              {"devnum", kDecimal, nullptr, &info.devnum},
                              {"bConfigurationValue", kDecimal | kOptional, nullptr,
                               &activeConfiguration},
                              {"bNumInterfaces", kDecimal | kOptional, nullptr,
                               &info.bNumInterfaces}})) {
    Log::printf(3, "%s: failed to read device info", "initPnPInfo");
    return false;
  }
  info.speed = speedFromText(speed);
  // Must run before read_config and the probes, which need busnum to find the usbfs node.
  if (!fillHubPortNumbers(info, devName) || !fill_parent_devnum(info, devName)) {
    Log::printf(3, "%s: failed to fill port numbers", "initPnPInfo");
    return false;
  }
  const sysfs::DeviceDescriptors descriptors =
      sysfs::read_config(directory, info.busnum, info.devnum);
  if (descriptors.bytes.empty()) {
    Log::printf(3, "%s: empty descriptors", "initPnPInfo");
    return false;
  }
  // read_config returns either nothing or at least 27 bytes, so copying the 18-byte device
  // descriptor stays in bounds, and so does the configuration offset below.
  std::memcpy(&info.descriptor, descriptors.bytes.data(), sizeof info.descriptor);
  info.devClass = info.descriptor.bDeviceClass;
  info.devSubClass = info.descriptor.bDeviceSubClass;
  info.devProtocol = info.descriptor.bDeviceProtocol;
  const DescriptorBytes config(descriptors.bytes.data() + sysfs::DeviceDescriptors::kConfigOffset,
                               descriptors.bytes.size() - sysfs::DeviceDescriptors::kConfigOffset);
  if (!fill_class_info(info, devName, keepCompositeClass, config, activeConfiguration) ||
      !fill_root_hub_info(info)) {
    Log::printf(3, "%s: failed to fill class subclass protocol and root hub info", "initPnPInfo");
    return false;
  }
  return isValid(info);
}

// Every device needs a parent, except a hub with devnum 1, which is how a root hub appears.
bool isValid(const PnPInfo& info) {
  const usb_device_descriptor& d = info.descriptor;
  if (d.idVendor == 0 || d.idProduct == 0 || d.bcdUSB == 0) return false;
  if (info.busnum <= 0 || info.devnum <= 0) return false;
  return info.parent_devnum > 0 || (info.devnum == 1 && d.bDeviceClass == USB_CLASS_HUB);
}

// Searches from the deepest entry, since zero means unused: root port 4 with HubPortNumber {2, 0,
// 0, 0, 0} gives 2, and with no entries set it gives 4.
int get_portnum(const PnPInfo& info) {
  if (!isValid(info)) return 0;
  for (int i = 4; i >= 0; --i)
    if (info.HubPortNumber[i] != 0) return info.HubPortNumber[i];
  return info.RootHubPortNumber;
}

// Only the major byte counts, except that exactly 0x0100 means low speed: 0x0110 gives full and
// 0x0210 gives high.
usb_device_speed speed_from_bcdUSB(int bcd) {
  switch (bcd >> 8) {
    case 1: return bcd == 0x0100 ? USB_SPEED_LOW : USB_SPEED_FULL;
    case 2: return USB_SPEED_HIGH;
    case 3: return USB_SPEED_SUPER;
    default: return USB_SPEED_UNKNOWN;
  }
}

// Not a strict inverse of speed_from_bcdUSB: wireless comes back as high, and super-plus, through
// 0x0310, as super.
int bcdUSB_from_speed(usb_device_speed speed) {
  switch (speed) {
    case USB_SPEED_LOW: return 0x0100;
    case USB_SPEED_FULL: return 0x0110;
    case USB_SPEED_HIGH: return 0x0200;
    case USB_SPEED_WIRELESS: return 0x0200;
    case USB_SPEED_SUPER: return 0x0300;
    case USB_SPEED_SUPER_PLUS: return 0x0310;
    default: return 0;
  }
}

std::string asString(const PnPInfo& info) {
  const usb_device_descriptor& d = info.descriptor;
  std::ostringstream out;
  // The number base is sticky on the stream, so each group sets its own; showbase adds 0x to
  // nonzero hexadecimal values.
  out << std::showbase;
  out << std::dec << "busnum " << info.busnum << ", devnum " << info.devnum << ", parent_devnum "
      << info.parent_devnum;
  out << std::hex << ", idVendor " << d.idVendor << ", idProduct " << d.idProduct << ", bcdDevice "
      << d.bcdDevice << ", class " << info.devClass << ", subclass " << info.devSubClass
      << ", protocol " << info.devProtocol;
  // The braces widen the byte to int, as the stream would otherwise print it as a character.
  out << std::dec << ", bNumConfigurations " << int{d.bNumConfigurations} << ", bNumInterfaces "
      << info.bNumInterfaces << ", composite " << (info.composite ? 1 : 0);
  out << std::hex << ", bcdUSB " << d.bcdUSB;
  out << ", " << get_speed_str(info.speed) << " speed, product '" << info.product
      << "', manufacturer '" << info.manufacturer << "', serial '" << info.serial << "'";
  out << std::dec << ", RootHubPortNumber " << info.RootHubPortNumber << ", HubPortNumber ";
  for (int i = 0; i < 5 && info.HubPortNumber[i] != 0; ++i)
    out << (i ? "." : "") << info.HubPortNumber[i];
  out << std::hex << ", root_hub_vid " << info.root_hub_vid << ", root_hub_pid "
      << info.root_hub_pid << ", root_hub_rev " << info.root_hub_rev << ", root_hub_bcdUSB "
      << info.root_hub_bcdUSB << ", root_hub_product '" << info.root_hub_product << "'";
  return out.str();
}

}  // namespace tilo
