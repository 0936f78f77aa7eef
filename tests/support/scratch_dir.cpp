/*
 * Makes scratch directories that carry their maker's pid in the name, and clears out those whose
 * maker is gone. Maker parses back what MakeScratchDir writes, so the name format, kPrefixes and
 * the parser have to change together. Both sides start from Base, so a sweep sees just the
 * directories under the current TMPDIR.
 */
#include "tests/support/scratch_dir.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

namespace corvane::testing {

namespace {

// Every prefix MakeScratchDir is given, longest first: one may begin another.
constexpr const char* kPrefixes[] = {"corvane-test-root-", "corvane-test-", "corvane-root-"};

std::filesystem::path Base() {
  const char* tmp = ::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The maker's pid in a scratch directory's name; 0 for any other name.
pid_t Maker(const std::string& name) {
  for (const char* prefix : kPrefixes) {
    const std::string start(prefix);
    if (name.compare(0, start.size(), start) != 0) continue;
    size_t at = start.size();
    pid_t pid = 0;
    // The bound stops at nine digits, which still fit a 32-bit pid_t.
    while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])) &&
           pid < 100000000) {
      pid = pid * 10 + (name[at] - '0');
      ++at;
    }
    // What is left must be a dash and mkdtemp's six characters: "corvane-test-42-AbC123" gives 42.
    if (pid > 0 && at + 7 == name.size() && name[at] == '-') return pid;
  }
  return 0;
}

}  // namespace

std::filesystem::path MakeScratchDir(const std::string& prefix) {
  std::string pattern =
      (Base() / (prefix + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

void SweepScratchOfEndedProcesses() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Base(), error)) {
    const pid_t maker = Maker(entry.path().filename().string());
    // Signal 0 tests for existence without sending anything; EPERM means a live process of another
    // user, so its directory stays.
    if (maker == 0 || ::kill(maker, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored)) std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace corvane::testing
