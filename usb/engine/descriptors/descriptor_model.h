#pragma once

#include <linux/usb/ch9.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "usb/engine/descriptors/raw_descriptors.h"
#include "usb/engine/descriptors/select_urbs.h"

// The model with which the sharing side answers select-configuration and
// select-interface requests: a configuration owning one interface per
// interface number (in its selected alternate setting), each owning one
// endpoint per pipe. Built from the driver's request, completed from the
// device's real descriptors, written back into the request, and then used to
// resolve pipe handles. Handles come from one process-wide counter: unique,
// never 0, never reused.
//
// No logging and no locking: failures are results (false, empty pointers,
// empty vectors) and a model belongs to one server's request thread.
namespace tilo {

class InterfaceDescr;
class ConfigurationDescr;

class EndpointDescr {
 public:
  using Ptr = std::shared_ptr<EndpointDescr>;

  static Ptr create(const std::shared_ptr<InterfaceDescr>& iface, unsigned index,
                    const UsbdPipeInformation& pipe);

  void updateFrom(usb_endpoint_descriptor desc);
  bool applyTo(UsbdPipeInformation& pipe) const;
  // A 7-byte endpoint descriptor into `out` (at least 7 bytes).
  bool fill(std::span<std::uint8_t> out) const;
  void adjustMaximumTransferSize(bool force);
  std::string asString() const;

  std::weak_ptr<InterfaceDescr> iface;
  std::uint32_t index = 0;
  std::uint64_t handle = 0;
  std::uint16_t wMaxPacketSize = 0;
  std::uint16_t maximumPacketSize = 0;
  std::uint32_t maximumTransferSize = 0;
  std::uint8_t endpointAddress = 0;
  std::uint8_t interval = 0;
  std::uint32_t pipeType = 0;
  bool changeMaxPacket = false;
  bool defaultTransferSize = false;

 private:
  EndpointDescr(const std::shared_ptr<InterfaceDescr>& owner, unsigned position,
                const UsbdPipeInformation& pipe);
  // The configuration's speed, or 0 when the owners are gone.
  int ownerSpeed() const;
};

class InterfaceDescr : public std::enable_shared_from_this<InterfaceDescr> {
 public:
  using Ptr = std::shared_ptr<InterfaceDescr>;

  // Empty when a pipe record does not fit the interface record.
  static Ptr create(const std::shared_ptr<ConfigurationDescr>& config,
                    const UsbdInterfaceInformation& record);

  bool updateFrom(usb_interface_descriptor desc);
  bool updateFromEx(usb_interface_descriptor desc);
  // Finds this interface's alternate setting in a whole configuration block.
  bool updateFrom(usb_config_descriptor block);
  bool applyTo(UsbdInterfaceInformation& record) const;
  EndpointDescr::Ptr getEndpointByIndex(unsigned position) const;
  EndpointDescr::Ptr getEndpointByHandle(std::uint64_t handle) const;
  void asInterfaceInformation(std::vector<std::uint8_t>& out, bool is64) const;
  void asInterfaceDescriptor(std::vector<std::uint8_t>& out) const;
  std::string asString() const;

  std::weak_ptr<ConfigurationDescr> config;
  std::uint8_t interfaceNumber = 0;
  std::uint8_t alternateSetting = 0;
  std::uint8_t interfaceClass = 0;
  std::uint8_t interfaceSubClass = 0;
  std::uint8_t interfaceProtocol = 0;
  std::uint64_t handle = 0;
  std::vector<EndpointDescr::Ptr> endpoints;

 private:
  InterfaceDescr() = default;
};

class ConfigurationDescr : public std::enable_shared_from_this<ConfigurationDescr> {
 public:
  using Ptr = std::shared_ptr<ConfigurationDescr>;

  // Empty when the request's interface records do not match the block's
  // bNumInterfaces or any record is malformed.
  static Ptr create(const UrbSelectConfiguration& urb, usb_config_descriptor block,
                    usb_device_speed speed);

  bool updateFrom(usb_config_descriptor block);
  bool applyTo(UrbSelectConfiguration& urb) const;
  // `alternate` 0xFF matches any alternate setting.
  InterfaceDescr::Ptr findIface(std::uint8_t number, std::uint8_t alternate) const;
  std::size_t findIfaceImpl(std::uint8_t number, std::uint8_t alternate) const;
  InterfaceDescr::Ptr getIfaceByIndex(unsigned position) const;
  EndpointDescr::Ptr getEndpoint(std::uint64_t handle) const;
  // The configuration block given at creation; empty when there was none.
  DescriptorBytes getRealConfigDescr() const;
  InterfaceDescr::Ptr replaceIface(const InterfaceDescr::Ptr& newIface);
  void indexEndpoints();
  void asConfigDescriptor(std::vector<std::uint8_t>& out) const;
  std::string asString() const;

  usb_device_speed speed = USB_SPEED_UNKNOWN;
  std::uint8_t configurationValue = 0;
  std::uint64_t handle = 0;
  std::vector<std::uint8_t> realConfigDescr;
  std::vector<InterfaceDescr::Ptr> interfaces;
  std::unordered_map<std::uint64_t, std::weak_ptr<EndpointDescr>> endpointIndex;

 private:
  ConfigurationDescr() = default;
};

// The next handle of the process-wide counter (the first is 1).
std::uint64_t nextDescriptorHandle();

}  // namespace tilo
