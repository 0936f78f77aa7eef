#pragma once

#include <filesystem>
#include <string>

namespace corvane::testing {

// A private directory tree that stands in for "/" while it lives: it sets
// CORVANE_ROOT, so every fixed system path the code resolves lands inside it.
// Restores the previous value and removes the tree on destruction.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The location of an absolute system path inside the root.
  std::filesystem::path operator/(const std::string& absolute) const;
  // Writes a file (making its directories) at an absolute system path.
  void WriteFile(const std::string& absolute, const std::string& content) const;

 private:
  std::filesystem::path path_;
  bool had_previous_ = false;
  std::string previous_;
};

// A fresh private directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The real system paths while it lives, for a test that reads live kernel
// files such as "/proc/net/tcp" (test programs otherwise run under a private
// root). Restores the previous root on destruction.
class RealRoot {
 public:
  RealRoot();
  ~RealRoot();
  RealRoot(const RealRoot&) = delete;
  RealRoot& operator=(const RealRoot&) = delete;

 private:
  bool had_previous_ = false;
  std::string previous_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& file);

}  // namespace corvane::testing
