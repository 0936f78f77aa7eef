#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

// A fresh directory "<prefix><pid>-XXXXXX" under TMPDIR (or /tmp); empty when
// it cannot be made. The pid names the process that made it: a test program
// killed before its destructors ran (a time-out, a signal) leaves its
// directories behind, and a later one removes them.
std::filesystem::path MakeScratchDir(const std::string& prefix);

// Removes the scratch directories of the test helpers' prefixes whose maker
// has ended.
void SweepScratchOfEndedProcesses();

}  // namespace corvane::testing
