#pragma once

#include <memory>
#include <string>

#include <json/value.h>

#include "gui/model_records.h"

// Records made from the control library's JSON ("comp_info" of the event
// "computer_changed"). A member that is missing or of the wrong type reads as
// an empty text, false or 0; nothing here throws.
//
// Whether another computer's device counts as locked depends on this
// computer's node id: the forms without `local_node_id` take the model's
// (CModel::Instance()), the others the one given.

std::shared_ptr<NodeInfo> MakeNodeInfo(const Json::Value& computer, bool expanded);
std::shared_ptr<NodeInfo> MakeNodeInfo(const Json::Value& computer, bool expanded,
                                       const std::string& local_node_id);

// Empty when the object's "kind" is not "usbdevice" ("comport").
std::shared_ptr<BaseDeviceInfo> MakeUsbDeviceInfo(const Json::Value& device,
                                                  const std::string& node_id, bool local,
                                                  bool own_account, bool node_online);
std::shared_ptr<BaseDeviceInfo> MakeUsbDeviceInfo(const Json::Value& device,
                                                  const std::string& node_id, bool local,
                                                  bool own_account, bool node_online,
                                                  const std::string& local_node_id);
std::shared_ptr<BaseDeviceInfo> MakeSerialPortInfo(const Json::Value& device,
                                                   const std::string& node_id, bool local,
                                                   bool own_account, bool node_online);
std::shared_ptr<BaseDeviceInfo> MakeSerialPortInfo(const Json::Value& device,
                                                   const std::string& node_id, bool local,
                                                   bool own_account, bool node_online,
                                                   const std::string& local_node_id);

// Fills the fields every kind of device shares.
void FillDeviceInfo(BaseDeviceInfo& record, const Json::Value& device, const std::string& node_id,
                    bool local, bool own_account, bool node_online);
void FillDeviceInfo(BaseDeviceInfo& record, const Json::Value& device, const std::string& node_id,
                    bool local, bool own_account, bool node_online,
                    const std::string& local_node_id);
