/*
 * Converts between JSON values and text, and reads single values of an expected type. Both
 * directions go through builders that are set up once on first use and only read afterwards, so
 * threads can share them. Exceptions thrown by the library while writing or parsing are caught
 * here and become an empty string or a false result. The typed readers at the end test the type
 * before converting and give the fallback on a mismatch.
 */
#include "core/json_text.h"

#include <charconv>
#include <memory>
#include <sstream>

#include <json/reader.h>
#include <json/writer.h>

namespace corvane::Core {

namespace {

// Text we write for a reader to parse carries 17 significant digits, enough
// for every double to read back as itself; a real read as a text value keeps
// its shorter number form of 16.
constexpr unsigned kRoundTripDigits = 17;
// 0.1 becomes "0.1" with 16 digits but "0.10000000000000001" with 17.
constexpr unsigned kTextDigits = 16;

const Json::StreamWriterBuilder& CompactBuilder() {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["commentStyle"] = "None";
    b["emitUTF8"] = true;
    b["precision"] = kRoundTripDigits;
    return b;
  }();
  return builder;
}

// The reader's messages come as "* Line L, Column C" lines, each followed by
// its indented text: put on one line as "Line L, Column C: text", several
// joined by "; ".
std::string OneLine(const std::string& messages) {
  std::string line;
  bool after_position = false;
  std::istringstream in(messages);
  for (std::string part; std::getline(in, part);) {
    const size_t begin = part.find_first_not_of(" \t\r");
    if (begin == std::string::npos) continue;
    part = part.substr(begin, part.find_last_not_of(" \t\r") + 1 - begin);
    const bool position = part.rfind("* ", 0) == 0;
    if (position) part.erase(0, 2);
    if (!line.empty()) line += after_position ? ": " : "; ";
    line += part;
    after_position = position;
  }
  return line;
}

}  // namespace

std::string JsonCompact(const Json::Value& value) {
  try {
    return Json::writeString(CompactBuilder(), value);
  } catch (const std::exception&) {
    return {};
  }
}

std::string JsonText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return {};
    case Json::stringValue:
      return value.asString();
    case Json::intValue:
      return Json::valueToString(value.asLargestInt());
    case Json::uintValue:
      return Json::valueToString(value.asLargestUInt());
    case Json::realValue:
      return Json::valueToString(value.asDouble(), kTextDigits);
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    case Json::arrayValue:
    case Json::objectValue:
      return JsonCompact(value);
  }
  return {};
}

bool ParseJson(const std::string& text, Json::Value& out, std::string* error) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder b;
    b["collectComments"] = false;
    return b;
  }();
  out = Json::Value();
  std::string errors;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &out, &errors)) return true;
  } catch (const std::exception& e) {
    errors = e.what();
  }
  // A failed parse may have filled part of `out`, so it is reset before returning.
  out = Json::Value();
  if (error) *error = OneLine(errors);
  return false;
}

std::string JsonString(const Json::Value& value, const std::string& fallback) {
  return value.isString() ? value.asString() : fallback;
}

bool JsonBool(const Json::Value& value, bool fallback) {
  return value.isBool() ? value.asBool() : fallback;
}

int64_t JsonInt(const Json::Value& value, int64_t fallback, int64_t minimum, int64_t maximum) {
  int64_t number = 0;
  // A real without a fraction, such as 3.0, also passes isInt64.
  if (value.isInt64()) {
    number = value.asInt64();
  } else if (value.isString()) {
    const std::string text = value.asString();
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes a minus sign but no plus, so a plus is skipped first.
    if (first != last && *first == '+') ++first;
    auto [end, error] = std::from_chars(first, last, number);
    // The whole text has to be used: "12x" stops early and a number too large for 64 bits sets
    // `error`, so both give the fallback.
    if (error != std::errc() || end != last || first == last) return fallback;
  } else {
    return fallback;
  }
  return number < minimum || number > maximum ? fallback : number;
}

}  // namespace corvane::Core
