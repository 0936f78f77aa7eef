#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::Settings {

// Watches one configuration file and calls the callback of every registered
// key whose text changed. It watches the file's directory and filters by
// name, so it works before the file exists and after it was replaced by
// rename. Callbacks run one after the other on the watcher thread, in
// ascending key order, and may call Register.
class Notifier {
 public:
  using Callback = std::function<void(const char* key)>;

  // The process-wide notifier of Global::Notify, watching the configuration
  // path of its first use; never destroyed.
  static Notifier& Instance();

  explicit Notifier(std::filesystem::path config);
  // Stops the watcher; must not run on the watcher thread.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The key's last value becomes "", its callback `callback`.
  void Register(const std::string& key, Callback callback);

 private:
  void notify_worker();
  void Scan();

  const std::filesystem::path config_;
  std::mutex mutex_;
  std::map<std::string, Callback> callbacks_;
  std::map<std::string, std::string> last_values_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::thread watcher_;
};

}  // namespace corvane::Settings
