/*
 * Resolves the running program's path through the /proc/self/exe link and keeps it in a static
 * string, so a later call reads the link again only after a failure.
 */
#include "usb/engine/core/daemon_path.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/tools.h"
#include "usb/engine/core/log.h"

namespace tilo {

const std::string& get_daemon_path() {
  static std::string path;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (path.empty()) {
    char target[4096];
    const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
    // readlink cuts a long target silently, so a result that fills the whole array may be
    // incomplete and is refused.
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
      const int error = length < 0 ? errno : ENAMETOOLONG;
      Log::printf(3, "%s: realpath(%s) => %s", "get_daemon_path", "/proc/self/exe",
                  corvane::Core::Tools::Compat::strerror(error).c_str());
    } else {
      path.assign(target, static_cast<size_t>(length));
    }
  }
  return path;
}

}  // namespace tilo
