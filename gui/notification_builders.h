#pragma once

#include <memory>
#include <string>

#include "gui/model_records.h"

// The records that notification bars show. Bar types: 0 blue, 1 yellow,
// 2 red, 3 green.

// A row error: key is the row key of the computer and device.
std::shared_ptr<NotificationInfo> MakeDeviceNotification(const std::string& node_id,
                                                          const std::string& device_id,
                                                          int type, const std::string& header,
                                                          const std::string& text);
// A page notification: no key.
std::shared_ptr<NotificationInfo> MakePageNotification(int type, const std::string& text);
// A server banner: keyed by its id.
std::shared_ptr<NotificationInfo> MakeBannerNotification(const std::string& id, int type,
                                                         const std::string& text,
                                                         const std::string& url);
