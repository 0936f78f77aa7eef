// The main of every GUI test program: GoogleTest runs the tests inside one
// QApplication. Unless the caller chose otherwise, Qt draws offscreen at scale
// 1, so the tests need no display and grabbed images have the same size on
// every machine, test discovery included. HOME and the per-user
// configuration lie in a private directory under the program's private root
// (process_root.cpp), so no test reads or writes the real user's files.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <QApplication>
#include <gtest/gtest.h>

#include "tests/gui/lsan_suppressions.h"

// The sanitizer build reports leaks at exit; those of the desktop libraries
// themselves are not ours to fix.
extern "C" const char* __lsan_default_suppressions() { return kGuiLsanSuppressions; }

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    const char* root = ::getenv("CORVANE_ROOT");
    std::error_code error;
    const std::filesystem::path base = root != nullptr && *root != '\0'
                                           ? std::filesystem::path(root)
                                           : std::filesystem::temp_directory_path(error);
    std::string pattern = (base / "home-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    const std::string config = path_ + "/.config";
    const std::string runtime = path_ + "/.runtime";
    ::mkdir(config.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~PrivateHome() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("QT_SCALE_FACTOR", "1", 0);
  PrivateHome home;
  ::testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
