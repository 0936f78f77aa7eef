/*
 * Takes over texts from the library and reads them without trusting their shape: a missing member
 * or one of the wrong type gives an empty text, 0 or false, so callers need no checks of their own
 * per member.
 */
#include "cli/library_text.h"

#include <cstdlib>

#include "core/json_text.h"

namespace corvane::cli {

std::string TakeLibraryText(char* text) {
  if (text == nullptr) return {};
  std::string copy(text);
  // The library's buffer is released with free, so the copy has to be made first.
  std::free(text);
  return copy;
}

bool ParseLibraryJson(const std::string& text, Json::Value& out) {
  return !text.empty() && Core::ParseJson(text, out);
}

bool IsTextArray(const Json::Value& value) {
  if (!value.isArray()) return false;
  for (const Json::Value& item : value)
    if (!item.isString()) return false;
  return true;
}

std::string MemberText(const Json::Value& object, const char* name) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[name];
  if (value.isString() || value.isNumeric() || value.isBool()) return Core::JsonText(value);
  return {};
}

int MemberInt(const Json::Value& object, const char* name) {
  if (!object.isObject()) return 0;
  return static_cast<int>(Core::JsonInt(object[name], 0, INT32_MIN, INT32_MAX));
}

bool MemberTrue(const Json::Value& object, const char* name) {
  return object.isObject() && object[name].isBool() && object[name].asBool();
}

std::string Printable(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A tab becomes \x09. Bytes from 0x80 up stay as they are, which keeps UTF-8 names readable;
    // the unsigned cast stops them from counting as below 0x20.
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace corvane::cli
