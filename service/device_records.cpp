/*
 * Turns the device map into JSON records for two readers: the short server form and, with `full`,
 * the form for local clients. Make filters out devices that must not be offered, fills in the USB
 * or serial details and the user's settings, and adds the deletion marks last. Session state comes
 * in through the callbacks in Sources, each of which may be empty.
 */
#include "service/device_records.h"

#include "core/logging.h"
#include "usb/devices/com_device.h"
#include "usb/devices/usb_device.h"
#include "usb/devices/vendor_names.h"

namespace corvane::DeviceRecords {

std::string DisplayName(const BaseDevice& device) {
  const auto* usb = dynamic_cast<const USB::Device*>(&device);
  if (!usb) return "";
  if (!usb->product.empty()) return usb->product;
  if (!usb->manufacturer.empty()) return usb->manufacturer;
  const char* vendor = USB::FindVendorName(usb->vendorId);
  return vendor ? vendor : "";
}

bool HiddenPort(BaseDevice& device, const std::function<bool(const std::string&)>& served) {
  auto* port = dynamic_cast<COM::Device*>(&device);
  // A device that is no serial port, or one whose flag is unset, is not hidden. Without a `served`
  // callback a flagged port counts as not shared and is hidden.
  if (!port || !port->flag) return false;
  return !(served && served(device.GetDeviceID()));
}

Json::Value Make(const Sources& sources, const Devices* devices, const Devices* removed,
                 bool full) {
  auto log = CV_LOGGER(0);
  Settings::User& user = *sources.user;
  Json::Value out(Json::objectValue);
  if (devices) {
    for (const auto& [key, device] : *devices) {
      if (!device) continue;
      const std::string id = device->GetDeviceID();
      const std::string owner = sources.owner_nid ? sources.owner_nid(id) : "";
      // An empty owner means the device is free, so it is still offered; only another node's claim
      // excludes it.
      if (!owner.empty() && owner != sources.own_nid) {
        log.Debug("Skipping device owned by another session '%s'", id.c_str());
        continue;
      }
      const bool locked = user.DeviceLocked(id);
      // Only the full form shows locked devices, so "lok" does not appear in the server form.
      if (!full && locked) {
        log.Debug("Skipping locked device '%s'", id.c_str());
        continue;
      }
      Json::Value record(Json::objectValue);
      record["st"] = locked ? "lok" : "onl";
      Json::Value& info = record["info"];
      if (auto* usb = dynamic_cast<USB::Device*>(device.get())) {
        info["name"] = DisplayName(*usb);
        info["nick"] = user.GetDeviceDescription(id);
        info["kind"] = "usb";
        Json::Value& numbers = info["usb"];
        // The order is fixed: class, subclass, protocol. A device with 8, 6 and 80 gives [8, 6,
        // 80].
        numbers["cls"].append(usb->deviceClass);
        numbers["cls"].append(usb->subclass);
        numbers["cls"].append(usb->protocol);
        numbers["vid"] = usb->vendorId;
        numbers["pid"] = usb->productId;
        numbers["rev"] = usb->revision;
        numbers["loc"] = usb->GetLocation();
      } else if (auto* port = dynamic_cast<COM::Device*>(device.get())) {
        // The record enters `out` only at the end of the round, so leaving here drops the
        // half-filled one.
        if (HiddenPort(*port, sources.served)) continue;
        info["name"] = port->name;
        const std::string nick = user.GetDeviceDescription(id);
        info["nick"] = nick.empty() ? port->texts[1] : nick;
        info["kind"] = "ser";
        if (full) info["com"]["original_name"] = port->texts[0];
      } else {
        continue;
      }
      info["timeout"] = user.GetDisconnectTimeout(id);
      if (full) {
        if (sources.connection) {
          Json::Value conn = sources.connection(id);
          if (conn.isObject() && !conn.empty()) record["conn"] = conn;
        }
        if (sources.invites) {
          Json::Value invites = sources.invites(id);
          if (invites.isArray() && !invites.empty()) record["invites"] = invites;
        }
      }
      out[id] = record;
    }
  }
  // Runs last so that "del" wins: an id in both maps keeps its other fields but has its state
  // overwritten.
  if (removed)
    for (const auto& entry : *removed) out[entry.first]["st"] = "del";
  return out;
}

}  // namespace corvane::DeviceRecords
