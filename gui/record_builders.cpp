/*
 * Turns the JSON of a computer and its devices into the model's records. MakeNodeInfo reads the
 * computer, then hands its id and flags with each device element to MakeUsbDeviceInfo. That goes
 * through MakeDevice, which turns away other kinds, to FillDeviceInfo for the fields USB devices
 * and serial ports share, and then adds the USB fields. Each public function comes in two forms:
 * one takes this computer's node id, the other asks the process's model for it.
 */
#include "gui/record_builders.h"

#include <climits>

#include "control/connect_parameters.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "gui/model.h"

namespace {

using corvane::control::IsTrue;
using corvane::control::MemberOf;

std::string Text(const Json::Value& object, const char* key) {
  return corvane::Core::JsonText(MemberOf(object, key));
}

bool Flag(const Json::Value& object, const char* key) { return IsTrue(MemberOf(object, key)); }

int Integer(const Json::Value& object, const char* key) {
  return static_cast<int>(corvane::Core::JsonInt(MemberOf(object, key), 0, INT_MIN, INT_MAX));
}

bool Has(const Json::Value& object, const char* key) {
  return corvane::control::HasMemberOf(object, key);
}

// This takes the model's field mutex, so code already holding that mutex must call the forms that
// are given local_node_id.
std::string ModelLocalNodeId() { return CModel::Instance()->LocalNodeId(); }

// Null when the element is of another kind; callers test for that before they touch the fields of
// their own kind.
template <class Record>
std::shared_ptr<Record> MakeDevice(const char* kind, const Json::Value& device,
                                   const std::string& node_id, bool local, bool own_account,
                                   bool node_online, const std::string& local_node_id) {
  if (Text(device, "kind") != kind) return nullptr;
  auto record = std::make_shared<Record>();
  FillDeviceInfo(*record, device, node_id, local, own_account, node_online, local_node_id);
  return record;
}

}  // namespace

// The id is read once here, so all devices of the computer are compared with the same value.
std::shared_ptr<NodeInfo> MakeNodeInfo(const Json::Value& computer, bool expanded) {
  return MakeNodeInfo(computer, expanded, ModelLocalNodeId());
}

std::shared_ptr<NodeInfo> MakeNodeInfo(const Json::Value& computer, bool expanded,
                                       const std::string& local_node_id) {
  auto node = std::make_shared<NodeInfo>();
  node->node_id = Text(computer, "id_comp");
  node->name = Text(computer, "comp_name");
  if (Has(computer, "email")) node->email = Text(computer, "email");
  node->local = Flag(computer, "local");
  node->online = Text(computer, "status") == "online";
  node->external_ip_confirmed = Text(computer, "external_ip") == "confirmed";
  node->expanded = expanded;
  // A computer whose devices member is not an array still gets its record, with an empty device
  // map.
  const Json::Value& devices = MemberOf(computer, "devices");
  if (!devices.isArray()) return node;
  // Serial ports are not listed: the device list shows USB devices only.
  for (const Json::Value& element : devices) {
    // An empty e-mail marks a computer of this account, so it becomes the device's own_account
    // flag.
    auto device = MakeUsbDeviceInfo(element, node->node_id, node->local, node->email.empty(),
                                    node->online, local_node_id);
    // Null stands for an element that is not a USB device. The map key is the device id alone, not
    // the row key, and a repeated id replaces the earlier record.
    if (device) node->devices[device->device_id] = device;
  }
  return node;
}

std::shared_ptr<BaseDeviceInfo> MakeUsbDeviceInfo(const Json::Value& device,
                                                  const std::string& node_id, bool local,
                                                  bool own_account, bool node_online) {
  return MakeUsbDeviceInfo(device, node_id, local, own_account, node_online, ModelLocalNodeId());
}

std::shared_ptr<BaseDeviceInfo> MakeUsbDeviceInfo(const Json::Value& device,
                                                  const std::string& node_id, bool local,
                                                  bool own_account, bool node_online,
                                                  const std::string& local_node_id) {
  auto record = MakeDevice<UsbDeviceInfo>("usbdevice", device, node_id, local, own_account,
                                          node_online, local_node_id);
  // Without usb_info the three class numbers stay 0.
  if (record && Has(device, "usb_info")) {
    const Json::Value& info = MemberOf(device, "usb_info");
    record->usb_class = Integer(info, "class");
    record->usb_subclass = Integer(info, "sub_class");
    record->usb_protocol = Integer(info, "protocol");
  }
  return record;
}

std::shared_ptr<BaseDeviceInfo> MakeSerialPortInfo(const Json::Value& device,
                                                   const std::string& node_id, bool local,
                                                   bool own_account, bool node_online) {
  return MakeSerialPortInfo(device, node_id, local, own_account, node_online, ModelLocalNodeId());
}

std::shared_ptr<BaseDeviceInfo> MakeSerialPortInfo(const Json::Value& device,
                                                   const std::string& node_id, bool local,
                                                   bool own_account, bool node_online,
                                                   const std::string& local_node_id) {
  // The pointer keeps its concrete type until the return, since the fields set below do not exist
  // in BaseDeviceInfo.
  auto record = MakeDevice<SerialPortInfo>("comport", device, node_id, local, own_account,
                                           node_online, local_node_id);
  if (record && Has(device, "com_info")) {
    const Json::Value& info = MemberOf(device, "com_info");
    record->settings = Text(info, "settings");
    record->status = Text(info, "status");
    record->app = Text(info, "app");
    record->original_name = Text(info, "original_name");
  }
  return record;
}

void FillDeviceInfo(BaseDeviceInfo& record, const Json::Value& device, const std::string& node_id,
                    bool local, bool own_account, bool node_online) {
  FillDeviceInfo(record, device, node_id, local, own_account, node_online, ModelLocalNodeId());
}

// Meant for a fresh record: timeout, the connection's ids and the invites are written only when
// the JSON has them, and otherwise keep what the record held.
void FillDeviceInfo(BaseDeviceInfo& record, const Json::Value& device, const std::string& node_id,
                    bool local, bool own_account, bool node_online,
                    const std::string& local_node_id) {
  record.device_id = Text(device, "id_device");
  record.key = RowKey(node_id, record.device_id);
  record.name = Text(device, "name");
  record.description = Text(device, "description");
  record.node_id = node_id;
  record.local = local;
  record.own_account = own_account;
  record.node_online = node_online;

  // For this computer's device an explicit "locked" member wins; without it, any access other than
  // "allow" counts as locked. Another computer's device is decided below, from its connection.
  record.locked = false;
  if (local)
    record.locked = Has(device, "locked") ? Flag(device, "locked") : Text(device, "access") != "allow";
  if (Has(device, "timeout")) record.timeout = Integer(device, "timeout");

  record.state = 0;
  record.busy = false;
  // Anything but "offline" counts as online here, whereas MakeNodeInfo requires exactly "online"
  // for a computer.
  const bool online = Text(device, "status") != "offline";
  if (Has(device, "connect_info")) {
    const Json::Value& info = MemberOf(device, "connect_info");
    const std::string status = Text(info, "status");
    // A connection still "connecting" is not up, so an online device stays kDeviceOnline;
    // "reconnecting" is up, so an offline device becomes kDeviceOfflineConnected.
    const bool up = status == "sharing" || status == "done" || status == "reconnecting";
    record.connection_id = Text(info, "id_connection");
    record.client_node_id = Text(info, "id_comp_client");
    record.client_email = Text(info, "email_client");
    record.redirector_id = Text(info, "id_redirector");
    record.compression = corvane::control::CompressionTypeAsInt(Text(info, "compress"));
    record.is_udp = Text(info, "is_udp") == "true";
    if (!local)
      record.locked = !record.client_node_id.empty() && record.client_node_id != local_node_id;
    // The lock above does not depend on the connection being up: with local id "n1", client "n7"
    // locks the device, while "n1" or an empty client does not. While the local id is still empty,
    // any named client locks it.
    record.state = online ? (up ? kDeviceConnected : kDeviceOnline)
                          : (up ? kDeviceOfflineConnected : kDeviceOffline);
  } else {
    // Here -1 means no connection, as 0 already means a connection without compression.
    record.compression = -1;
    record.is_udp = false;
    record.state = online ? kDeviceOnline : kDeviceOffline;
  }

  // Invites are keyed by their id, so a repeated id keeps the last e-mail and status.
  const Json::Value& invites = MemberOf(device, "invites");
  if (!invites.isArray()) return;
  for (const Json::Value& invite : invites)
    record.invites[Text(invite, "id_invite")] = {Text(invite, "email"), Text(invite, "status")};
}
