// Configuration files are hand-edited; reading any text as a configuration and
// every member as text must never throw or crash. What the writer makes of a
// document reads back as the same document, a text member reads as itself,
// a collection as its compact text, and a number as the number it is.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/json_text.h"

namespace {

using corvane::Core::JsonCompact;
using corvane::Core::JsonInt;
using corvane::Core::JsonText;

// Equal, but for reals, which the writer gives with 16 significant digits:
// those differ by no more than the last of them.
bool Same(const Json::Value& a, const Json::Value& b) {
  if (a.isNumeric() && b.isNumeric() && (a.isDouble() || b.isDouble())) {
    const double x = a.asDouble(), y = b.asDouble();
    return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.isObject() && b.isObject()) {
    if (a.getMemberNames() != b.getMemberNames()) return false;
    for (const auto& name : a.getMemberNames())
      if (!Same(a[name], b[name])) return false;
    return true;
  }
  if (a.isArray() && b.isArray()) {
    if (a.size() != b.size()) return false;
    for (Json::ArrayIndex i = 0; i < a.size(); ++i)
      if (!Same(a[i], b[i])) return false;
    return true;
  }
  return JsonCompact(a) == JsonCompact(b);
}

void CheckMember(const Json::Value& value) {
  const std::string text = JsonText(value);
  if (value.isString() && text != value.asString()) __builtin_trap();
  if ((value.isObject() || value.isArray()) && text != JsonCompact(value)) __builtin_trap();
  if (value.isNull() && !text.empty()) __builtin_trap();
  const int64_t number = JsonInt(value, 0, INT32_MIN, INT32_MAX);
  if (value.isInt() && number != value.asInt()) __builtin_trap();
  // An integer's text reads back as that integer, as a stored setting does.
  const bool integer = value.type() == Json::intValue || value.type() == Json::uintValue;
  if (integer && value.isInt() &&
      JsonInt(Json::Value(text), -1, INT32_MIN, INT32_MAX) != value.asInt())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value document;
  if (!corvane::Core::ParseJson(text, document)) return 0;
  const std::string written = JsonCompact(document);
  Json::Value again;
  if (!corvane::Core::ParseJson(written, again) || !Same(again, document)) __builtin_trap();
  CheckMember(document);
  if (document.isObject())
    for (const auto& name : document.getMemberNames()) CheckMember(document[name]);
  return 0;
}
