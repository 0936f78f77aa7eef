/*
 * Turns changes of the two configuration files into callbacks by comparing texts. A thread sleeps
 * in poll on an inotify descriptor and a stop eventfd; a batch of events that names either file
 * leads to one Scan, which reads both files afresh and compares each registered key with its last
 * known text. Register and the thread share the two maps under `mutex_`; the descriptors are set
 * before the thread starts and closed after it is joined.
 */
#include "core/settings_notifier.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/config_file.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"

namespace corvane::Settings {

namespace {
constexpr size_t kEventBuffer = 16384;
}

Notifier& Notifier::Instance() {
  static Notifier* instance = new Notifier(Global::def_config_path());
  return *instance;
}

Notifier::Notifier(std::filesystem::path config) : config_(std::move(config)) {
  // The watch is in place before the constructor returns, so no change made
  // after it is missed.
  auto log = CV_LOGGER(0);
  // After any failure below no thread starts: Register still stores its callbacks, but none is
  // called.
  inotify_fd_ = ::inotify_init1(IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    log.Error("inotify_init has failed: %s", std::strerror(errno));
    return;
  }
  const auto directory = config_.parent_path();
  // Moves in show a replacement by rename, close-after-write an edit in place; the other two
  // report a file that went away, whose keys then read as missing.
  if (::inotify_add_watch(inotify_fd_, directory.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) {
    log.Error("inotify_add_watch has failed: %s: %s", directory.c_str(), std::strerror(errno));
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    log.Error("eventfd has failed: %s", std::strerror(errno));
    ::close(inotify_fd_);
    inotify_fd_ = -1;
    return;
  }
  watcher_ = std::thread([this] { notify_worker(); });
}

Notifier::~Notifier() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    if (::write(stop_fd_, &one, sizeof one) < 0) {
    }
  }
  // Joined before the descriptors close, so the thread never polls a number that was closed and
  // given out again.
  if (watcher_.joinable()) watcher_.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void Notifier::Register(const std::string& key, Callback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No scan happens here: a value already in the file is reported at the next change of either
  // file.
  last_values_[key] = "";
  callbacks_[key] = std::move(callback);
}

void Notifier::notify_worker() {
  auto log = CV_LOGGER(0);
  const int fd = inotify_fd_;
  const std::string config_name = config_.filename().string();
  const std::string secret_name = SecretPathFor(config_).filename().string();
  std::vector<char> buffer(kEventBuffer);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log.Error("poll on inotify_fd has failed: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents) break;
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      log.Error("read from inotify_fd has failed");
      break;
    }
    bool relevant = false;
    for (size_t at = 0; at + sizeof(inotify_event) <= static_cast<size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const size_t length = event.len;
      if (at + sizeof event + length > static_cast<size_t>(got)) break;
      if (event.mask & IN_Q_OVERFLOW) relevant = true;
      if (length) {
        const char* name = buffer.data() + at + sizeof event;
        // `len` counts the padding zeros: "main.conf" has 9 characters but takes 16 bytes, so the
        // record spans 32.
        const std::string file(name, ::strnlen(name, length));
        if (file == config_name || file == secret_name) relevant = true;
      }
      at += sizeof event + length;
    }
    if (relevant) Scan();
  }
}

void Notifier::Scan() {
  Json::Value config;
  auto result = Core::ConfigFile::Read(config_, config);
  if (result != Core::ConfigFile::ReadResult::kOk) {
    if (result == Core::ConfigFile::ReadResult::kBadText)
      CV_LOGGER(0).Error("config parsing has failed");
    // Last values stay, so the next good read still reports what changed meanwhile.
    return;
  }
  Json::Value secrets;
  if (Core::ConfigFile::Read(SecretPathFor(config_), secrets) != Core::ConfigFile::ReadResult::kOk)
    secrets = Json::Value();

  std::vector<std::pair<std::string, Callback>> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, last] : last_values_) {
      const Json::Value* member = nullptr;
      if (Global::IsSecretKey(key) && secrets.isObject() && secrets.isMember(key))
        member = &secrets[key];
      else if (config.isObject() && config.isMember(key))
        member = &config[key];
      std::string text = member ? Core::JsonText(*member) : std::string();
      // A removed key is reported once, with "" as its new last value: "5" then absent calls back,
      // absent again does not.
      if (!member && last.empty()) continue;
      if (member && text == last) continue;
      last = std::move(text);
      due.emplace_back(key, callbacks_[key]);
    }
  }
  // Called without `mutex_`: a callback that calls Register would otherwise deadlock.
  for (auto& [key, callback] : due)
    if (callback) callback(key.c_str());
}

}  // namespace corvane::Settings
