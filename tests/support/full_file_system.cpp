/*
 * Makes a directory run out of space by mounting a small tmpfs over it and writing until nothing
 * more fits. EnterPrivateMounts has to succeed first, as the constructor mounts nothing otherwise.
 * The constructor carries the directory's regular files across before it fills the rest, Free
 * deletes the filler while the mount stays, and the destructor unmounts.
 */
#include "tests/support/full_file_system.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_root.h"

namespace corvane::testing {

namespace {

constexpr const char* kFiller = ".filler";

// A local static is set up on first use, so the flag is ready even when a static initialiser in
// another source file asks for it.
bool& Entered() {
  static bool entered = false;
  return entered;
}

bool WriteFile(const std::filesystem::path& file, const std::string& text, mode_t mode) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // The umask cuts the mode given to open; fchmod sets the exact bits.
  bool written = ::fchmod(fd, mode) == 0;
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put <= 0)
      written = false;
    else
      done += static_cast<size_t>(put);
  }
  return ::close(fd) == 0 && written;
}

// Writes until the file system refuses a single byte; true when it refused
// for want of space.
bool Fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::vector<char> block(64 * 1024);
  int error = 0;
  // Halving from 65536 down to 1 uses up the last gaps: where 64 KiB no longer fits, a smaller
  // write still may. ENOSPC moves on to the next size.
  for (size_t size = block.size(); size > 0 && error == 0; size /= 2)
    for (;;) {
      const ssize_t put = ::write(fd, block.data(), size);
      if (put > 0) continue;
      if (put < 0 && errno != ENOSPC) error = errno;
      break;
    }
  ::close(fd);
  return error == 0;
}

}  // namespace

bool EnterPrivateMounts() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Mounts made here must not travel back to the namespace we came from.
  Entered() = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return Entered();
}

bool InPrivateMounts() { return Entered(); }

FullFileSystem::FullFileSystem(const std::filesystem::path& directory) : directory_(directory) {
  if (!InPrivateMounts()) return;
  struct Kept {
    std::filesystem::path name;
    std::string text;
    mode_t mode;
  };
  // Held in memory because the mount hides the originals.
  std::vector<Kept> kept;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    struct stat status {};
    if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &status) != 0) continue;
    kept.push_back({entry.path().filename(), ReadFile(entry.path()), status.st_mode & 07777});
  }
  if (::mount("corvane-full", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              "size=256k,mode=0755") != 0)
    return;
  mounted_ = true;
  for (const auto& file : kept)
    if (!WriteFile(directory / file.name, file.text, file.mode)) return;
  full_ = Fill(directory / kFiller);
}

FullFileSystem::~FullFileSystem() {
  // Detaching succeeds even while a file under the mount is still open.
  if (mounted_) ::umount2(directory_.c_str(), MNT_DETACH);
}

void FullFileSystem::Free() {
  if (mounted_) ::unlink((directory_ / kFiller).c_str());
}

}  // namespace corvane::testing
