#pragma once

#include <string>

#include <json/value.h>

namespace corvane::Core {

// A value read as text, the way configuration values and message members are
// read everywhere: a string unchanged, a number or boolean in its text form
// (reals with up to 16 significant digits), null as "", an array or object as
// its compact JSON text. Never throws.
std::string JsonText(const Json::Value& value);

// Compact JSON text: no white space between tokens, members in ascending byte
// order, no trailing line feed; every real reads back as the same double.
std::string JsonCompact(const Json::Value& value);

// Parses JSON text (comments allowed). False, with `out` null, when the text
// does not parse; `error`, when given, then holds the reader's message on one
// line, its position first ("Line 2, Column 5: Missing ',' or '}' in object
// declaration"). Never throws.
bool ParseJson(const std::string& text, Json::Value& out, std::string* error = nullptr);

// Type-checked readers for values from outside: a value of another type gives
// the fallback instead of the exception the library's conversions throw.
std::string JsonString(const Json::Value& value, const std::string& fallback = {});
bool JsonBool(const Json::Value& value, bool fallback = false);
// Integers, and strings of decimal digits with an optional sign; anything
// else, or a number outside [minimum, maximum], gives the fallback.
int64_t JsonInt(const Json::Value& value, int64_t fallback, int64_t minimum, int64_t maximum);

}  // namespace corvane::Core
