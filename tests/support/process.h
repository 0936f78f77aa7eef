#pragma once

#include <string>
#include <vector>

namespace corvane::testing {

// Runs a program with arguments (no shell), waits for it and returns its
// exit status, or -1 when it could not be started or did not exit normally.
// Standard output and error are captured into `output` when given.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace corvane::testing
