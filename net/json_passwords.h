#pragma once

#include <json/value.h>

namespace corvane::JSON {

namespace passwords {

// Names of members whose values never reach a log in clear; ends with null.
extern const char* const fields_should_be_masked[];

void masker(Json::Value& value);

}  // namespace passwords

// Replaces the value of every secret member by "*****", at any depth and
// inside arrays, whatever the value's type.
void MaskPasswords(Json::Value& value);

}  // namespace corvane::JSON
