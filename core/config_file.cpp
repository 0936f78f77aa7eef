/*
 * Loads JSON configuration files and replaces them so that a reader sees either the whole old text
 * or the whole new one. Replace writes a uniquely named temporary beside the target, flushes it,
 * renames it over the target and then flushes the directory. RemoveLeftovers recognises those
 * temporaries through the same name constants, so the two have to agree. Nothing here takes a Lock
 * on the caller's behalf: a caller constructs one first and checks Held().
 */
#include "core/config_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "core/json_text.h"
#include "core/logging.h"
#include "core/tools.h"

namespace corvane::Core::ConfigFile {

namespace {

// Replace's temporary: "<file>.new." and the six characters mkostemp puts
// in place of kTemporaryX.
constexpr const char* kTemporaryInfix = ".new.";
constexpr const char* kTemporaryX = "XXXXXX";

// The length has to match exactly: for base "a.json" the prefix "a.json.new." has 11 characters,
// so only 17-character names pass, and "a.json.new.backup1" with 18 does not.
bool IsTemporaryOf(const std::string& name, const std::string& base) {
  const std::string prefix = base + kTemporaryInfix;
  const size_t random = std::char_traits<char>::length(kTemporaryX);
  if (name.size() != prefix.size() + random || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    out.append(buffer, static_cast<size_t>(got));
  }
}

bool WriteAll(int fd, const std::string& text) {
  // write may accept only part of the text, so `done` advances by that part and the next call
  // continues there.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

std::atomic<long long> g_sync_delay_ms{0};

// The flush of a replacement, after the pause a test may have asked for.
int Sync(int fd) {
  if (const long long delay = g_sync_delay_ms.load(); delay > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  return ::fsync(fd);
}

// A rename is a change to the directory, so without this flush a power loss could bring the old
// file back. Errors are ignored because the new file is already in place by then.
void SyncDirectory(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

const char* KindOf(const Json::Value& value) {
  switch (value.type()) {
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "a number";
    case Json::stringValue:
      return "a string";
    case Json::booleanValue:
      return "a boolean";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
    case Json::nullValue:
      break;
  }
  return "null";
}

}  // namespace

ReadResult Read(const std::filesystem::path& file, Json::Value& out, std::string* why) {
  out = Json::Value();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return ReadResult::kOk;
  std::string text;
  const bool read = fd >= 0 && ReadAll(fd, text);
  if (!read) {
    // Taken before close, which may overwrite errno.
    if (why) *why = Tools::Compat::strerror(errno);
    if (fd >= 0) ::close(fd);
    return ReadResult::kUnreadable;
  }
  ::close(fd);
  // The parser rejects empty text, so an empty file is accepted here, before it.
  if (text.empty()) return ReadResult::kOk;
  if (!ParseJson(text, out, why)) return ReadResult::kBadText;
  // A file holding just null passes like an empty one; "[1,2]" is refused with "its top level is
  // an array, not an object".
  if (!(out.isObject() || out.isNull())) {
    if (why) *why = std::string("its top level is ") + KindOf(out) + ", not an object";
    out = Json::Value();
    return ReadResult::kBadText;
  }
  return ReadResult::kOk;
}

std::string WrittenForm(const Json::Value& document) { return JsonCompact(document) + "\n"; }

bool Replace(const std::filesystem::path& file, const std::string& text, mode_t new_mode,
             mode_t forced_mode) {
  auto log = CV_LOGGER(0);
  std::error_code error;
  const auto directory = file.parent_path();
  if (!directory.empty() && !std::filesystem::is_directory(directory, error)) {
    std::filesystem::create_directories(directory, error);
    if (error) {
      log.Error("cannot create %s: %s", directory.c_str(), error.message().c_str());
      return false;
    }
  }

  struct stat old {};
  const bool had_old = ::stat(file.c_str(), &old) == 0;
  // A forced mode wins, then the old file's permission bits, then `new_mode`: an old 0640 file
  // stays 0640 when `forced_mode` is 0.
  mode_t mode = forced_mode ? forced_mode : had_old ? (old.st_mode & 07777) : new_mode;

  // Made in the target's own directory because rename cannot cross file systems. mkostemp
  // overwrites the X characters in place, so `temporary` holds the real name afterwards.
  std::string temporary = file.string() + kTemporaryInfix + kTemporaryX;
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    log.Error("failed to set permissions: cannot create a file beside %s: %s", file.c_str(),
              Tools::Compat::strerror(errno).c_str());
    return false;
  }
  // mkostemp creates the file for its owner alone, and fchmod is not subject to the umask. The
  // owner is changed only when the old file's user or group differs from the process's effective
  // one.
  if (::fchmod(fd, mode) != 0 ||
      (had_old && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
       ::fchown(fd, old.st_uid, old.st_gid) != 0))
    log.Error("failed to set permissions on %s: %s", temporary.c_str(),
              Tools::Compat::strerror(errno).c_str());

  // Flushed before the rename, otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  bool written = WriteAll(fd, text) && Sync(fd) == 0;
  int saved = errno;
  // close can report a late write error; it counts only when nothing failed earlier, so the log
  // keeps the first cause.
  if (::close(fd) != 0 && written) {
    written = false;
    saved = errno;
  }
  if (!written) {
    log.Error("cannot write %s: %s", temporary.c_str(), Tools::Compat::strerror(saved).c_str());
    ::unlink(temporary.c_str());
    return false;
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    log.Error("cannot replace %s: %s", file.c_str(), Tools::Compat::strerror(errno).c_str());
    ::unlink(temporary.c_str());
    return false;
  }
  SyncDirectory(directory.empty() ? "." : directory);
  return true;
}

void SetSyncDelay(std::chrono::milliseconds delay) { g_sync_delay_ms = delay.count(); }

void RemoveLeftovers(const std::filesystem::path& file) {
  const auto directory =
      file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  const std::string base = file.filename().string();
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return;  // no directory: nothing was ever written
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // A link or directory of that name is not ours to remove.
    if (!IsTemporaryOf(name, base) || !entry.is_regular_file(error) || entry.is_symlink(error))
      continue;
    if (::unlink(entry.path().c_str()) == 0)
      CV_LOGGER(0).Info("Removed %s, left by an interrupted configuration write",
                        entry.path().c_str());
  }
}

Lock::Lock(const std::filesystem::path& file) {
  const std::string name = file.string() + ".lock";
  std::error_code error;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
  fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A user who may not write the directory can still lock an existing file.
  if (fd_ < 0) fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    CV_LOGGER(0).Error("cannot open the lock file %s: %s", name.c_str(),
                       Tools::Compat::strerror(errno).c_str());
    return;
  }
  // Waits until the current holder lets go; a signal merely restarts the wait. On another error
  // fd_ returns to -1, which makes Held() false.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    CV_LOGGER(0).Error("cannot lock %s: %s", name.c_str(), Tools::Compat::strerror(errno).c_str());
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

Lock::~Lock() {
  // Closing the descriptor releases the flock; the lock file itself stays on disk for the next
  // holder.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace corvane::Core::ConfigFile
