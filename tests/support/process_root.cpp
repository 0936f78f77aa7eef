// Linked into every test program: unless the caller chose a root, the whole
// program runs under a private system root, so a test that forgets its own
// TempRoot still never touches the machine's configuration, logs or data.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class ProcessRoot {
 public:
  ProcessRoot() {
    const char* given = ::getenv("CORVANE_ROOT");
    if (given != nullptr && *given != '\0') return;
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "corvane-test-root-XXXXXX").string();
    if (error || ::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv("CORVANE_ROOT", path_.c_str(), 1);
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
