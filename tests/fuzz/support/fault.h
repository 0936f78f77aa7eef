#pragma once

#include <string>

#include <json/value.h>

namespace corvane::fuzz {

// Ends the run as a finding: `what` went wrong, with the value it concerns
// in compact JSON on the line.
[[noreturn]] void Fault(const std::string& what, const Json::Value& about);

}  // namespace corvane::fuzz
