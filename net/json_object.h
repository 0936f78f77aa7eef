#pragma once

#include <json/value.h>

namespace corvane::JSON {

// A message's parameter object, begun with one member (normally "cmd").
class Object : public Json::Value {
 public:
  Object(const char* key, const Json::Value& value) : Json::Value(Json::objectValue) {
    (*this)[key] = value;
  }
};

using Parameters = Object;

}  // namespace corvane::JSON
