/*
 * Holds the one interface watcher of the process, which GetInstance makes and starts under a mutex
 * and the other functions forward to.
 */
#include "peers/net_info.h"

#include <mutex>

#include "peers/net_info_linux.h"

namespace corvane::Net::Info {

namespace {
std::mutex instance_mutex;
std::shared_ptr<Common> instance;
}  // namespace

std::shared_ptr<Common> Create() {
  auto watcher = std::make_shared<Linux>();
  watcher->Startup();
  return watcher;
}

std::shared_ptr<Common> GetInstance() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!instance) instance = Create();
  return instance;
}

bool Launch() {
  GetInstance();
  return true;
}

int AddClient(ClientCallback callback) { return GetInstance()->AddClient(std::move(callback)); }

void RemoveClient(int id) { GetInstance()->RemoveClient(id); }

// The pointer is copied and the lock released first, so a callback that calls GetInstance during
// the stop cannot deadlock on the mutex.
void Terminate() {
  std::shared_ptr<Common> watcher;
  {
    std::lock_guard<std::mutex> lock(instance_mutex);
    watcher = instance;
  }
  if (watcher) watcher->Terminate();
}

}  // namespace corvane::Net::Info
