/*
 * Fills the records behind notification bars. Fields a builder does not set keep their defaults,
 * so a bar made without a url ignores a press and shows no hand cursor.
 */
#include "gui/notification_builders.h"

std::shared_ptr<NotificationInfo> MakeDeviceNotification(const std::string& node_id,
                                                          const std::string& device_id,
                                                          int type, const std::string& header,
                                                          const std::string& text) {
  auto info = std::make_shared<NotificationInfo>();
  info->key = RowKey(node_id, device_id);
  info->node_id = node_id;
  info->device_id = device_id;
  info->severity = type;
  info->header = header;
  info->text = text;
  return info;
}

// With the key left empty, id() returns an empty string, so page notifications cannot be told
// apart by it.
std::shared_ptr<NotificationInfo> MakePageNotification(int type, const std::string& text) {
  auto info = std::make_shared<NotificationInfo>();
  info->severity = type;
  info->text = text;
  return info;
}

// The banner's id goes into key alone; node_id and device_id stay empty, as no row is involved.
std::shared_ptr<NotificationInfo> MakeBannerNotification(const std::string& id, int type,
                                                         const std::string& text,
                                                         const std::string& url) {
  auto info = std::make_shared<NotificationInfo>();
  info->key = id;
  info->severity = type;
  info->text = text;
  info->url = url;
  return info;
}
