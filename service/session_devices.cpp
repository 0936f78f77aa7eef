// The local device list the session offers, its records for the server and
// the local clients, and which session owns a device.

#include "service/session_impl.h"

#include "core/json_text.h"
#include "core/logging.h"
#include "core/platform.h"
#include "peers/device_connections.h"
#include "peers/nodes_manager.h"
#include "service/device_owners.h"
#include "service/device_records.h"
#include "usb/devices/com_device.h"

namespace corvane {

namespace {

// Created on first use and shared by all sessions of the process. As it is not destroyed at exit,
// a late call still finds a live table.
DeviceOwners<SessionImpl>& Owners() {
  static DeviceOwners<SessionImpl>* owners = new DeviceOwners<SessionImpl>();  // never freed
  return *owners;
}

}  // namespace

// A null session is refused before the table is touched; ownership is given up through
// ClearDeviceOwner.
bool SessionImpl::SetDeviceOwner(const std::string& devid, std::shared_ptr<SessionImpl> session) {
  return session && Owners().Set(devid, session);
}

std::shared_ptr<SessionImpl> SessionImpl::GetDeviceOwner(const std::string& devid) {
  return Owners().Get(devid);
}

void SessionImpl::ClearDeviceOwner(const std::string& devid) { Owners().Clear(devid); }

// The connection id is thrown away: only whether this node serves the device matters here.
bool SessionImpl::ServesDevice(const std::string& devid) const {
  std::string cid;
  return _connections.GetServedConnectionID(GetNodeID(), devid, cid);
}

void SessionImpl::UpdateDevices(const Devices& devices) {
  // `_devices` belongs to the loop, so a call from another thread runs itself again there.
  // Capturing `devices` by reference relies on PerformSync returning only after the task has run.
  if (!_loop->OnThread()) {
    _loop->PerformSync([this, &devices] { UpdateDevices(devices); });
    return;
  }
  auto log = CV_LOGGER(0);
  log.Info("Updating list of devices...");
  Devices list;
  for (const auto& [key, device] : devices) {
    if (!device) continue;
    // Done before the hidden-port test, so an input device is locked even when it is then left out
    // of the list.
    if (device->IsHID()) _user->SetDeviceLocked(key, true, true);
    if (DeviceRecords::HiddenPort(*device,
                                  [this](const std::string& id) { return ServesDevice(id); }))
      continue;
    list.emplace(key, device);
  }
  Devices added, removed;
  // Only ids are compared. With A and B held and B and C reported, C is added and A removed; B
  // takes its new object without counting as a change.
  for (const auto& entry : list)
    if (!_devices.count(entry.first)) added.insert(entry);
  for (const auto& entry : _devices)
    if (!list.count(entry.first)) removed.insert(entry);
  // Replaced only now, because both comparisons above need the old list.
  _devices = std::move(list);
  if (!added.empty() || !removed.empty()) {
    log.Info("Notifying Master Server about new devices...");
    // Before activation the differences themselves are dropped and only a mark is kept, as the
    // whole list is sent after activation. Without a server link not even the mark is set.
    if (_activated.load())
      SendDevicesDiff(&added, &removed);
    else if (GetMaster())
      _devices_pending.store(true);
  } else {
    log.Info("Devices list is not changed.");
  }
  log.Info("Complete updating devices list.");
}

Json::Value SessionImpl::MakeDevlistInfo(const Devices* devices, const Devices* removed,
                                         bool full) {
  DeviceRecords::Sources sources;
  sources.user = _user.get();
  sources.own_nid = GetNodeID();
  // An empty string stands for a device without an owner.
  sources.owner_nid = [](const std::string& id) {
    auto owner = GetDeviceOwner(id);
    return owner ? owner->GetNodeID() : std::string();
  };
  sources.served = [this](const std::string& id) { return ServesDevice(id); };
  if (full) {
    // Refers to `sources` itself, so it may be called only while this function runs. The node
    // model is asked first, then the registry of served connections.
    sources.connection = [this, &sources](const std::string& id) {
      Json::Value conn(Json::objectValue);
      std::string cid;
      if (_nodes.GetConnectionInfo(sources.own_nid, id, conn)) {
        cid = Core::JsonText(conn["cid"]);
      } else if (_connections.GetServedConnectionID(sources.own_nid, id, cid)) {
        _connections.GetConnectionInfo(cid, conn);
      }
      // A null value tells the record maker that there is no connection to show.
      if (cid.empty() || !conn.isObject() || conn.empty()) return Json::Value();
      // The link's key never reaches a client.
      conn.removeMember("symmetric_key");
      // Offline, only a connection that waits to be kept is worth showing.
      if (_activated.load() || (NodesManagerGetConnectionAliveStatus(cid) &&
                                NodesManagerGetConnectionEnabledKeepdev(cid)))
        return conn;
      return Json::Value();
    };
    sources.invites = [this](const std::string& id) { return GetDeviceInvites(id); };
  }
  return DeviceRecords::Make(sources, devices, removed, full);
}

bool SessionImpl::ControlWantsLocalDevices(std::string& nid, std::string& name,
                                           Json::Value& records) {
  auto log = CV_LOGGER(0);
  nid = GetNodeID();
  {
    std::lock_guard<std::mutex> lock(_user->fields_mutex);
    name = _user->nodename;
  }
  // Looked up after the lock is released, and only when the account has no node name.
  if (name.empty()) name = Platform::GetHostname();
  log.Debug("Control wants local device of node #%s (%s)", nid.c_str(), name.c_str());
  records = MakeDevlistInfo(&_devices, nullptr, true);
  log.Debug("Returning Control list of %d devices of local node '%s (%s)'",
            static_cast<int>(records.size()), name.c_str(), nid.c_str());
  return true;
}

}  // namespace corvane
