#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <json/value.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

// A child whose standard output is JSON lines, collected as they come.
class LineProcess {
 public:
  LineProcess() = default;
  ~LineProcess() { Stop(); }
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool Start(const std::vector<std::string>& argv);
  // SIGTERM, then SIGKILL after a grace period.
  void Stop();
  // The first line from `from` on that satisfies `match`; null after `seconds`.
  Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match, int seconds = 20,
                      size_t from = 0);
  size_t Count();
  bool Seen(const std::function<bool(const Json::Value&)>& match);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::atomic<bool> ended_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> lines_;
};

// Connects from inside namespace `ns` to ip:port, sends a line and expects it
// back.
bool EchoesFrom(const std::string& ns, const std::string& ip, unsigned short port);

}  // namespace corvane::testing
