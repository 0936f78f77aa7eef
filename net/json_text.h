#pragma once

#include <string>

#include <json/value.h>

namespace corvane::JSON {

// Compact JSON text; it ends with the value's last character (no line feed).
std::string ValueToString(const Json::Value& value);
// Parses the whole text (comments allowed); on false `value` is not to be used.
bool StringToValue(const std::string& text, Json::Value& value);

// The member's value when `object` has it with the right type, else the default.
bool MaybeGetBoolFromJson(const Json::Value& object, const char* key, bool defaultValue);
std::string MaybeGetStrFromJson(const Json::Value& object, const char* key,
                                const std::string& defaultValue);

}  // namespace corvane::JSON
