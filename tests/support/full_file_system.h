#pragma once

#include <filesystem>

namespace corvane::testing {

// Moves the calling thread, and every thread it starts afterwards, into a
// mount namespace of its own whose mounts reach no other namespace: what a
// test mounts there ends with the program at the latest. Call it before any
// thread starts (a static initialiser of the test program). Needs root;
// false without it.
bool EnterPrivateMounts();
bool InPrivateMounts();

// A directory on a file system with no room left: a small tmpfs mounted over
// it, holding copies of the directory's files, and filled until nothing more
// fits, so every write into the directory fails for want of space while its
// files still read. Unmounted on destruction, which brings the directory's
// own files back as they were. Needs InPrivateMounts().
class FullFileSystem {
 public:
  explicit FullFileSystem(const std::filesystem::path& directory);
  ~FullFileSystem();
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  bool Full() const { return full_; }
  // Gives the room back: later writes succeed.
  void Free();

 private:
  std::filesystem::path directory_;
  bool mounted_ = false;
  bool full_ = false;
};

}  // namespace corvane::testing
