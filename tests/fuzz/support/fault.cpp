/*
 * Writes the finding to stderr before aborting, so that the message precedes libFuzzer's crash
 * report.
 */
#include "tests/fuzz/support/fault.h"

#include <cstdio>
#include <cstdlib>

#include "core/json_text.h"

namespace corvane::fuzz {

void Fault(const std::string& what, const Json::Value& about) {
  std::fprintf(stderr, "fuzz: %s: %s\n", what.c_str(), Core::JsonCompact(about).c_str());
  std::abort();
}

}  // namespace corvane::fuzz
