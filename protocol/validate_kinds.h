// Kinds of values a schema expects: each checks one JSON value under a label
// and reports every fault as a message of the Validator, never by throwing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "protocol/validator.h"

namespace corvane::protocolv3::validate {

class Type {
 public:
  virtual ~Type() = default;
  // Checks `value`, naming it `label` in messages; true while the whole check
  // has collected no message.
  virtual bool validate(const std::string& label, const Json::Value& value, Validator& validator) const = 0;

 protected:
  // "<label> has wrong type: <JSON type number>"; returns false.
  static bool wrong_type(const std::string& label, const Json::Value& value, Validator& validator);
};

class Bool : public Type {
 public:
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;
};

class String : public Type {
 public:
  explicit String(bool allowEmpty = false) : allowEmpty(allowEmpty) {}
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  bool allowEmpty;
};

// Integral values read as signed 32-bit integers; bounds are inclusive.
class Int : public Type {
 public:
  Int() = default;
  Int(std::optional<std::int32_t> minValue, std::optional<std::int32_t> maxValue)
      : minValue(minValue), maxValue(maxValue) {}
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  std::optional<std::int32_t> minValue;
  std::optional<std::int32_t> maxValue;
};

class IntEnum : public Type {
 public:
  explicit IntEnum(std::vector<std::int32_t> values) : values(std::move(values)) {}
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  std::vector<std::int32_t> values;
};

class StringEnum : public Type {
 public:
  explicit StringEnum(std::vector<std::string> values) : values(std::move(values)) {}
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  std::vector<std::string> values;
};

class AnyArray : public Type {
 public:
  static constexpr std::int32_t kAnySize = -1;

  explicit AnyArray(bool allowEmpty = false, std::int32_t size = kAnySize) : allowEmpty(allowEmpty), size(size) {}
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  bool allowEmpty;
  std::int32_t size;
};

// An array whose every element is a `T`; elements are reported as "#<index>"
// under the path of the array's label.
template <class T>
class Array : public AnyArray {
 public:
  explicit Array(T element, bool allowEmpty = false, std::int32_t size = kAnySize)
      : AnyArray(allowEmpty, size), element(std::move(element)) {}

  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override {
    if (!AnyArray::validate(label, value, validator)) return false;
    return validator.with_scope(label, [&](Validator& scoped) {
      for (Json::ArrayIndex i = 0; i < value.size(); ++i)
        element.validate("#" + std::to_string(i), value[i], scoped);
    });
  }

  T element;
};

class AnyMap : public Type {
 public:
  explicit AnyMap(bool allowEmpty = false) : allowEmpty(allowEmpty) {}
  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override;

  bool allowEmpty;

 protected:
  // The members of an object in ascending byte order of their keys.
  static std::vector<std::pair<std::string, const Json::Value*>> entries(const Json::Value& object);
};

// A JSON object used as a map from keys to `T` values; entries are reported
// as "key: <key>" under the path of the map's label.
template <class T>
class Map : public AnyMap {
 public:
  explicit Map(T element, bool allowEmpty = false) : AnyMap(allowEmpty), element(std::move(element)) {}

  bool validate(const std::string& label, const Json::Value& value, Validator& validator) const override {
    if (!AnyMap::validate(label, value, validator)) return false;
    return validator.with_scope(label, [&](Validator& scoped) {
      for (const auto& [key, entry] : entries(value)) element.validate("key: " + key, *entry, scoped);
    });
  }

  T element;
};

}  // namespace corvane::protocolv3::validate
