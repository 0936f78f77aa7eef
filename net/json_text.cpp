/*
 * Thin helpers between JSON values and text, plus two readers that fall back to a default instead
 * of failing.
 */
#include "net/json_text.h"

#include "core/json_text.h"

namespace corvane::JSON {

std::string ValueToString(const Json::Value& value) { return Core::JsonCompact(value); }

bool StringToValue(const std::string& text, Json::Value& value) {
  return Core::ParseJson(text, value);
}

bool MaybeGetBoolFromJson(const Json::Value& object, const char* key, bool defaultValue) {
  if (!object.isObject()) return defaultValue;
  // find takes the key as a begin/end pair and gives a null pointer for a missing member.
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  // Nothing is converted: the number 1 or the text "true" gives the default.
  return member && member->isBool() ? member->asBool() : defaultValue;
}

std::string MaybeGetStrFromJson(const Json::Value& object, const char* key,
                                const std::string& defaultValue) {
  if (!object.isObject()) return defaultValue;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member && member->isString() ? member->asString() : defaultValue;
}

}  // namespace corvane::JSON
