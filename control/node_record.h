#pragma once

#include <json/value.h>

namespace corvane::control {

// The service's computer record (short keys and words: "nid", "st": "onl",
// "devs" keyed by device id ...) as the library's clients see it ("id_comp",
// "status": "online", "devices" as an array ...). The result always has
// "devices".
Json::Value ConvertNodeRecord(const Json::Value& record);

// The service's connection_status notification as the library's record.
Json::Value ConvertConnectionStatus(const Json::Value& message);

}  // namespace corvane::control
