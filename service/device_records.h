#pragma once

// The records of the node's own devices: the server form (login and "inf_nod")
// and the full form local clients get, keyed by device id.

#include <functional>
#include <string>

#include <json/value.h>

#include "core/settings_user.h"
#include "usb/devices/devices.h"

namespace corvane::DeviceRecords {

// What the records need from the session.
struct Sources {
  Settings::User* user = nullptr;
  std::string own_nid;
  // The node id of the session that shares the device now; "" for none.
  std::function<std::string(const std::string& devid)> owner_nid;
  // True when a device connection of this node shares the device.
  std::function<bool(const std::string& devid)> served;
  // Full form: the record of the device's connection that may be shown;
  // null for none.
  std::function<Json::Value(const std::string& devid)> connection;
  // Full form: {"invid", "to", "st"} per invite in e-mail order; null for none.
  std::function<Json::Value(const std::string& devid)> invites;
};

// device id → record for every device that qualifies, then {"st": "del"} for
// each key of `removed`.
Json::Value Make(const Sources& sources, const Devices* devices, const Devices* removed,
                 bool full);

// A USB device's display name: product, manufacturer, the vendor's name, "".
std::string DisplayName(const BaseDevice& device);

// True for a serial port that is flagged off and not shared on a connection
// of this node: such a port is offered to nobody.
bool HiddenPort(BaseDevice& device, const std::function<bool(const std::string&)>& served);

}  // namespace corvane::DeviceRecords
