#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/work_loop.h"
#include "peers/net_info_interface.h"

namespace corvane::Net::Info {

// The platform-independent half of the interface watcher: the "net:info" work
// loop that runs updates and notifies clients, the hold that folds a burst of
// changes into one update, and the client table.
class Common {
 public:
  Common();
  virtual ~Common();
  Common(const Common&) = delete;
  Common& operator=(const Common&) = delete;

  // Fills the set with the current records; false when enumeration failed.
  virtual bool Update(Interfaces& interfaces) = 0;
  virtual void Terminate() = 0;

  void Startup();
  void Shutdown();
  // The next update starts no earlier than `delay` seconds from now; a pending
  // update is pushed back rather than a second one posted.
  void ScheduleUpdate(time_t delay);
  void NotifyClients();
  int AddClient(ClientCallback callback);
  // No callback of the client runs once this returns. It waits for that
  // client's own callback if one is running, never for another client's.
  void RemoveClient(int id);

 private:
  struct ClientEntry {
    explicit ClientEntry(ClientCallback function) : callback(std::move(function)) {}
    const ClientCallback callback;
    uint64_t notified = 0;  // under clients_mutex_
    // Held while the callback runs, so that a removal can wait for it.
    std::mutex calling;
    std::atomic<bool> removed{false};
  };

  void RunUpdate();

  Core::WorkLoop::Ptr loop_;
  std::atomic<bool> hold_{false};
  // Set while an enumeration runs; a change reported meanwhile marks it stale.
  std::atomic<bool> enumerating_{false};
  std::atomic<bool> stale_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<time_t> scheduled_{0};
  Interfaces current_;
  // Counts the updates started; 0 = none yet. A count rather than a time,
  // so two updates within one second both reach the clients.
  uint64_t stamp_ = 0;
  std::mutex clients_mutex_;
  std::map<int, std::shared_ptr<ClientEntry>> clients_;
  std::atomic<int> counter_{0};
};

}  // namespace corvane::Net::Info
