#include "net/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

namespace corvane::JSON {

std::string ValueToString(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

bool StringToValue(const std::string& text, Json::Value& value) {
  Json::Reader reader;
  return reader.parse(text, value, true);
}

bool MaybeGetBoolFromJson(const Json::Value& object, const char* key, bool defaultValue) {
  if (!object.isObject()) return defaultValue;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member && member->isBool() ? member->asBool() : defaultValue;
}

std::string MaybeGetStrFromJson(const Json::Value& object, const char* key,
                                const std::string& defaultValue) {
  if (!object.isObject()) return defaultValue;
  const Json::Value* member = object.find(key, key + std::char_traits<char>::length(key));
  return member && member->isString() ? member->asString() : defaultValue;
}

}  // namespace corvane::JSON
