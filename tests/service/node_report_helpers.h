/*
 * Builds inputs in one call each, so a test names only what matters to it and the rest gets fixed
 * defaults. Keyed turns devices into the map form under their own ids.
 */
#pragma once

// Devices, interface records and mappings for the node report tests.

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "peers/net_info_interface.h"
#include "peers/port_mapper.h"
#include "usb/devices/devices.h"
#include "usb/devices/usb_device.h"

namespace corvane::testing {

// A mass-storage device unless told otherwise; the serial makes the id.
inline std::shared_ptr<USB::Device> UsbDevice(uint16_t vid, uint16_t pid, const std::string& serial,
                                              const std::string& product = "",
                                              const std::string& manufacturer = "",
                                              uint8_t cls = 8, uint8_t protocol = 0x50) {
  auto device = std::make_shared<USB::Device>();
  device->vendorId = vid;
  device->productId = pid;
  device->revision = 0x0100;
  device->serial = serial;
  // Derived from the serial, so devices with different serials also sit at different places.
  device->location = "1-" + serial;
  device->product = product;
  device->manufacturer = manufacturer;
  device->deviceClass = cls;
  // Class 3 (HID) gets the boot subclass 1; other classes get 6, which suits the default storage
  // class only.
  device->subclass = cls == 3 ? 1 : 6;
  device->protocol = protocol;
  return device;
}

inline std::shared_ptr<USB::Device> BootKeyboard(const std::string& serial) {
  // Class 3 with protocol 1 and the subclass set above describes a HID boot keyboard.
  return UsbDevice(0x1111, 0x2222, serial, "Keys", "", 3, 1);
}

inline Devices Keyed(std::initializer_list<std::shared_ptr<BaseDevice>> list) {
  Devices devices;
  // Two devices with the same id leave only the later one in the map.
  for (const auto& device : list) devices[device->GetDeviceID()] = device;
  return devices;
}

inline Net::Info::Interface Iface(const std::string& mac, std::vector<std::string> addresses,
                                  int index = 0, const std::string& name = "") {
  Net::Info::Interface record;
  record.mac = mac;
  record.index = index;
  record.name = name;
  for (const auto& text : addresses)
    record.addresses.insert(boost::asio::ip::make_address(text));
  return record;
}

inline Net::NATT::MappedEndpoint Mapping(const std::string& ip, uint16_t port) {
  // make_address_v4 throws on text that is not an IPv4 address, so a mistyped literal fails the
  // test.
  return Net::NATT::MappedEndpoint{boost::asio::ip::make_address_v4(ip), port};
}

}  // namespace corvane::testing
