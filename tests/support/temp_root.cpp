/*
 * Gives tests private directory trees and switches CORVANE_ROOT for the life of an object.
 * TempRoot and RealRoot each save the variable and put it back, so nested ones must end in reverse
 * order. MakeTempDir turns the empty path of a failed MakeScratchDir into an exception, so a
 * constructed object has a directory.
 */
#include "tests/support/temp_root.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "tests/support/scratch_dir.h"

namespace corvane::testing {

namespace {
std::filesystem::path MakeTempDir(const char* prefix) {
  std::filesystem::path made = MakeScratchDir(prefix);
  if (made.empty()) throw std::runtime_error(std::string("mkdtemp failed for ") + prefix);
  return made;
}
}  // namespace

TempRoot::TempRoot() : path_(MakeTempDir("corvane-root-")) {
  if (const char* old = std::getenv("CORVANE_ROOT")) {
    // A separate flag, because a variable set to an empty text is not the same as an unset one.
    had_previous_ = true;
    previous_ = old;
  }
  ::setenv("CORVANE_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_previous_)
    ::setenv("CORVANE_ROOT", previous_.c_str(), 1);
  else
    ::unsetenv("CORVANE_ROOT");
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

RealRoot::RealRoot() {
  if (const char* old = std::getenv("CORVANE_ROOT")) {
    had_previous_ = true;
    previous_ = old;
  }
  ::unsetenv("CORVANE_ROOT");
}

RealRoot::~RealRoot() {
  if (had_previous_) ::setenv("CORVANE_ROOT", previous_.c_str(), 1);
}

std::filesystem::path TempRoot::operator/(const std::string& absolute) const {
  // Joined as text, since the path operator would drop the root before an absolute right side;
  // "etc/x" and "/etc/x" both land at root + "/etc/x".
  return path_.string() + (absolute.empty() || absolute[0] != '/' ? "/" : "") + absolute;
}

void TempRoot::WriteFile(const std::string& absolute, const std::string& content) const {
  const auto file = *this / absolute;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
}

TempDir::TempDir() : path_(MakeTempDir("corvane-test-")) {}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace corvane::testing
