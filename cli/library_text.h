#pragma once

#include <cstdio>
#include <string>

#include <json/value.h>

namespace corvane::cli {

// Takes a text the library handed out (null is empty) and frees it.
std::string TakeLibraryText(char* text);

// Parses a library text. False for a text that is not JSON.
bool ParseLibraryJson(const std::string& text, Json::Value& out);

// An array of texts only, as the library's id lists are.
bool IsTextArray(const Json::Value& value);

// A member read as text the way the listings show it: strings as they are,
// numbers and booleans in text form, anything else empty. Never throws.
std::string MemberText(const Json::Value& object, const char* name);
// A member read as an integer; anything but an integer is 0.
int MemberInt(const Json::Value& object, const char* name);
// Only a JSON true is true.
bool MemberTrue(const Json::Value& object, const char* name);

// Control characters, tab included, as \xHH: names from other accounts must
// not reach the terminal as commands.
std::string Printable(const std::string& text);

}  // namespace corvane::cli
