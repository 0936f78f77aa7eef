#pragma once

#include <string>

namespace corvane::Net::internal {

// The build's form-signing salt. Never logged.
const std::string& HttpsSalt();

}  // namespace corvane::Net::internal
