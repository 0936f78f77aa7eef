/*
 * Checks single JSON values against the kinds a schema can ask for: booleans, texts, integers,
 * enumerations, arrays and maps. Each check tests the JSON type first and returns at once on a
 * mismatch, so the later tests can rely on the type. Faults go to the Validator under the caller's
 * label, and a value that passes still yields false if the Validator already holds a message. The
 * array and map checks here cover the container alone; the templates built on them run these first
 * and then visit the elements.
 */
#include "protocol/validate_kinds.h"

#include <cmath>
#include <limits>

namespace corvane::protocolv3::validate {

namespace {

// Keeps "not an integer" apart from "an integer that does not fit", since the two lead to
// different messages.
enum class Integral { ok, wrong_type, out_of_range };

// Reads an integral value (a signed or unsigned integer, or a real without
// fraction that fits 64 bits) as a signed 32-bit integer. Values outside that
// range are kept as text for the message.
Integral ReadInt32(const Json::Value& value, std::int32_t& out, std::string& text) {
  // Held in 64 bits so that the comparisons below happen before any narrowing.
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  switch (value.type()) {
    case Json::intValue: {
      const std::int64_t v = value.asInt64();
      if (v < kMin || v > kMax) {
        text = std::to_string(v);
        return Integral::out_of_range;
      }
      out = static_cast<std::int32_t>(v);
      return Integral::ok;
    }
    case Json::uintValue: {
      const std::uint64_t v = value.asUInt64();
      // An unsigned value has no lower bound to test. kMax is cast so that both sides are unsigned
      // 64-bit.
      if (v > static_cast<std::uint64_t>(kMax)) {
        text = std::to_string(v);
        return Integral::out_of_range;
      }
      out = static_cast<std::int32_t>(v);
      return Integral::ok;
    }
    case Json::realValue: {
      const double v = value.asDouble();
      // 2^63 and 2^64 are exact doubles; the range is [-2^63, 2^64).
      if (!std::isfinite(v) || std::trunc(v) != v || v < -9223372036854775808.0 || v >= 18446744073709551616.0)
        return Integral::wrong_type;
      // Both 32-bit bounds are exact as doubles, so the comparison does not round: 2147483647.0
      // passes and 2147483648.0 does not.
      if (v < static_cast<double>(kMin) || v > static_cast<double>(kMax)) {
        // Two casts are needed because neither 64-bit type covers the whole range let through
        // above. 1e19 exceeds the signed maximum and must go through the unsigned type, while -3e9
        // needs the signed one. Both print without a fraction or exponent.
        text = v < 0 ? std::to_string(static_cast<std::int64_t>(v)) : std::to_string(static_cast<std::uint64_t>(v));
        return Integral::out_of_range;
      }
      out = static_cast<std::int32_t>(v);
      return Integral::ok;
    }
    default:
      return Integral::wrong_type;
  }
}

// Checks that `value` reads as a 32-bit integer, reporting it otherwise.
bool CheckInt32(const std::string& label, const Json::Value& value, Validator& validator, std::int32_t& out) {
  std::string text;
  // text is filled for out_of_range alone, and out is written for ok alone.
  switch (ReadInt32(value, out, text)) {
    case Integral::ok:
      return true;
    case Integral::out_of_range:
      validator << boost::format("%s is out of range: %s") % label % text;
      return false;
    case Integral::wrong_type:
      break;
  }
  validator << boost::format("%s has wrong type: %d") % label % static_cast<int>(value.type());
  return false;
}

}  // namespace

bool Type::wrong_type(const std::string& label, const Json::Value& value, Validator& validator) {
  validator << boost::format("%s has wrong type: %d") % label % static_cast<int>(value.type());
  return false;
}

bool Bool::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  if (!value.isBool()) return wrong_type(label, value, validator);
  return validator.ok();
}

bool String::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  if (!value.isString()) return wrong_type(label, value, validator);
  const char* begin = nullptr;
  const char* end = nullptr;
  // Yields pointers into the value, so emptiness is tested without a copy, and a text that starts
  // with a zero byte still counts as non-empty.
  value.getString(&begin, &end);
  if (begin == end && !allowEmpty) validator << boost::format("%s is empty") % label;
  return validator.ok();
}

bool Int::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  std::int32_t number = 0;
  if (!CheckInt32(label, value, validator, number)) return false;
  // Bounds are optional and inclusive: with minValue 1, the number 1 passes and 0 is reported. At
  // most one violation is reported per value.
  if (minValue && number < *minValue)
    validator << boost::format("%s minValue violation: %d < %d") % label % number % *minValue;
  else if (maxValue && number > *maxValue)
    validator << boost::format("%s maxValue violation: %d > %d") % label % number % *maxValue;
  return validator.ok();
}

bool IntEnum::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  std::int32_t number = 0;
  if (!CheckInt32(label, value, validator, number)) return false;
  // A linear search, so values needs no order; an empty list rejects every number.
  if (std::find(values.begin(), values.end(), number) == values.end())
    validator << boost::format("%s has invalid value: %d") % label % number;
  return validator.ok();
}

bool StringEnum::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  if (!value.isString()) return wrong_type(label, value, validator);
  const std::string text = value.asString();
  if (std::find(values.begin(), values.end(), text) == values.end())
    validator << boost::format("%s has invalid value: %s") % label % text;
  return validator.ok();
}

bool AnyArray::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  if (!value.isArray()) return wrong_type(label, value, validator);
  // Returns here so that an empty array is not reported a second time for its size. With
  // allowEmpty set, the size test below still applies: a size of 4 rejects an empty array.
  if (value.empty() && !allowEmpty) {
    validator << boost::format("%s is empty") % label;
    return false;
  }
  // kAnySize must be ruled out before the cast, which would turn -1 into the largest unsigned
  // index.
  if (size != kAnySize && value.size() != static_cast<Json::ArrayIndex>(size))
    validator << boost::format("%s should be size of %d") % label % size;
  return validator.ok();
}

bool AnyMap::validate(const std::string& label, const Json::Value& value, Validator& validator) const {
  if (!value.isObject()) return wrong_type(label, value, validator);
  if (value.empty() && !allowEmpty) validator << boost::format("%s is empty") % label;
  return validator.ok();
}

// The pointers refer into object, so the result must not outlive it or be used after it changes.
std::vector<std::pair<std::string, const Json::Value*>> AnyMap::entries(const Json::Value& object) {
  std::vector<std::pair<std::string, const Json::Value*>> out;
  out.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) out.emplace_back(it.name(), &*it);
  // Fixes the order of the messages for a map by its keys: "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace corvane::protocolv3::validate
