#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

// The records the GUI's model keeps about the account's computers, their
// devices and the device connections. Once stored, a record changes only in
// the fields the model guards with its node mutex (a device's busy flag,
// state, locked flag, row error and invites; a computer's row error and
// expanded flag) and, for connection records, its connection mutex.

enum RecordType : int {
  kNodeRecord = 0,
  kUsbDeviceRecord = 1,
  kSerialPortRecord = 2,
  kNotificationRecord = 3,
};

// A device's state.
enum DeviceState : int {
  kDeviceOnline = 1,
  kDeviceConnected = 2,         // online and connected
  kDeviceOffline = 3,
  kDeviceOfflineConnected = 4,  // offline while a connection is still recorded
};

// A device row's key: node id, "|", device id. It names device records, row
// errors, connection rows and the open share-settings row.
std::string RowKey(const std::string& node_id, const std::string& device_id);

class BaseInfo {
 public:
  virtual ~BaseInfo() = default;
  virtual int type() const = 0;
  virtual std::string id() const { return key; }

  std::string key;
};

// A notification bar's content: a row error (row key, node and device ids,
// severity 2, header, text), a server banner or a page notification.
class NotificationInfo : public BaseInfo {
 public:
  int type() const override { return kNotificationRecord; }

  std::string node_id;
  std::string device_id;
  int severity = 0;
  std::string header;
  std::string text;
  std::string url;
};

class BaseDeviceInfo : public BaseInfo {
 public:
  std::string name;
  std::string description;
  std::string node_id;
  std::string device_id;
  bool local = false;        // the computer is this one
  bool own_account = false;  // the computer belongs to this account
  bool node_online = false;
  // This computer's device: locked by its owner. Another computer's:
  // connected to a computer other than this one.
  bool locked = false;
  int timeout = 0;
  int state = 0;  // DeviceState
  bool busy = false;
  std::string connection_id;
  std::string client_node_id;
  std::string client_email;
  int compression = 0;  // 0 none, 1 zlib, 2 lz4; -1 without a connection
  std::string redirector_id;
  bool is_udp = false;
  std::shared_ptr<NotificationInfo> error;
  // Invite id to (e-mail, status "created" or "accepted").
  std::map<std::string, std::pair<std::string, std::string>> invites;
};

class UsbDeviceInfo : public BaseDeviceInfo {
 public:
  int type() const override { return kUsbDeviceRecord; }

  int usb_class = 0;
  int usb_subclass = 0;
  int usb_protocol = 0;
};

class SerialPortInfo : public BaseDeviceInfo {
 public:
  int type() const override { return kSerialPortRecord; }

  std::string settings;
  std::string status;
  std::string app;
  std::string original_name;
};

class NodeInfo {
 public:
  virtual ~NodeInfo() = default;
  virtual int type() const { return kNodeRecord; }
  virtual std::string id() const { return node_id; }

  std::string node_id;
  std::string name;
  std::string email;  // empty for a computer of this account
  bool local = false;
  bool online = false;
  bool external_ip_confirmed = false;
  bool expanded = false;
  std::map<std::string, std::shared_ptr<BaseDeviceInfo>> devices;
  std::shared_ptr<NotificationInfo> error;
};

// The last status of one device connection.
class ConnectionStatus {
 public:
  virtual ~ConnectionStatus() = default;

  std::string node_id;
  std::string device_id;
  std::string connection_id;
  std::string status;  // "connecting", "sharing", "done", "reconnecting", ...
  bool auto_connect = false;  // the service itself started the connection
  double kbytes_in = 0.0;
  double kbytes_out = 0.0;
};
