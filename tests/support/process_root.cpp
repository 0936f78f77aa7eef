// Linked into every test program: unless the caller chose a root, the whole
// program runs under a private system root, so a test that forgets its own
// TempRoot still never touches the machine's configuration, logs or data.
// Such a program also removes the scratch directories that test programs
// killed before their destructors ran left behind.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/scratch_dir.h"

namespace {

class ProcessRoot {
 public:
  ProcessRoot() {
    const char* given = ::getenv("CORVANE_ROOT");
    if (given != nullptr && *given != '\0') return;
    corvane::testing::SweepScratchOfEndedProcesses();
    path_ = corvane::testing::MakeScratchDir("corvane-test-root-").string();
    if (!path_.empty()) ::setenv("CORVANE_ROOT", path_.c_str(), 1);
  }
  ~ProcessRoot() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  ProcessRoot(const ProcessRoot&) = delete;
  ProcessRoot& operator=(const ProcessRoot&) = delete;

 private:
  std::string path_;
};

const ProcessRoot process_root;

}  // namespace
