#include "peers/net_info_common.h"

#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/tools.h"

namespace corvane::Net::Info {

namespace {
time_t Now() { return static_cast<time_t>(Core::Tools::Time() / 1000); }
}  // namespace

Common::Common() : loop_(Core::WorkLoop::Create("net:info")) {}

Common::~Common() = default;

void Common::Startup() {
  if (loop_->IsActive()) {
    CV_LOGGER(0).Warning("WorkLoop is already working");
    return;
  }
  stopping_ = false;
  loop_->Launch(1);
  ScheduleUpdate(0);
}

void Common::Shutdown() {
  if (!loop_->IsActive()) {
    CV_LOGGER(0).Warning("WorkLoop was terminated");
    return;
  }
  // A held update gives up rather than keep the terminating loop waiting.
  stopping_ = true;
  loop_->Terminate(false);
}

void Common::ScheduleUpdate(time_t delay) {
  scheduled_ = Now() + delay;
  if (hold_.exchange(true)) {
    if (enumerating_) stale_ = true;
    CV_LOGGER(0).Debug("Interfaces update is on hold");
    return;
  }
  CV_LOGGER(0).Debug("Scheduling Interfaces update");
  if (!loop_->Perform([this] { RunUpdate(); })) hold_ = false;
}

void Common::RunUpdate() {
  while (Now() < scheduled_.load()) {
    if (stopping_) return;
    CV_LOGGER(0).Debug("Holding update for a second");
    // Short steps, so that a shutdown never waits out a whole second.
    for (int i = 0; i < 10 && !stopping_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (stopping_) return;
  CV_LOGGER(0).Debug("Started updating Interfaces");
  ++stamp_;
  current_.clear();
  stale_ = false;
  enumerating_ = true;
  Update(current_);
  enumerating_ = false;
  CV_LOGGER(0).Debug("Completed updating Interfaces");
  // A change reported during the enumeration may be missing from its result:
  // the hold stays and one more update follows at the scheduled time.
  if (stale_.exchange(false)) {
    if (!loop_->Perform([this] { RunUpdate(); })) hold_ = false;
  } else {
    hold_ = false;
  }
  NotifyClients();
}

void Common::NotifyClients() {
  // Callbacks run without the table's lock: one may take seconds (a probe of
  // the address it was told), and no other client's removal waits for it.
  std::vector<std::pair<int, std::shared_ptr<ClientEntry>>> due;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    if (stopping_) return;
    if (clients_.empty()) {
      CV_LOGGER(0).Warning("No clients to notified");
      return;
    }
    if (stamp_ == 0) {
      CV_LOGGER(0).Warning("No Interfaces info yet");
      return;
    }
    for (auto& [id, client] : clients_) {
      if (client->notified >= stamp_) continue;
      client->notified = stamp_;
      due.emplace_back(id, client);
    }
  }
  for (auto& [id, client] : due) {
    std::lock_guard<std::mutex> calling(client->calling);
    if (client->removed || stopping_) continue;
    CV_LOGGER(0).Debug("Notifying Client #%d", id);
    client->callback(current_);
  }
}

int Common::AddClient(ClientCallback callback) {
  std::lock_guard<std::mutex> lock(clients_mutex_);
  const int id = ++counter_;
  clients_[id] = std::make_shared<ClientEntry>(std::move(callback));
  CV_LOGGER(0).Debug("Add NetInfo client #%d", id);
  loop_->Perform([this] { NotifyClients(); });
  return id;
}

void Common::RemoveClient(int id) {
  std::shared_ptr<ClientEntry> client;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    CV_LOGGER(0).Debug("Remove NetInfo client #%d", id);
    const auto found = clients_.find(id);
    if (found == clients_.end()) return;
    client = std::move(found->second);
    clients_.erase(found);
  }
  client->removed = true;
  // On the watcher's own thread no callback of this client is running, unless
  // this is that callback removing its client: waiting would never end.
  if (loop_->OnThread()) return;
  std::lock_guard<std::mutex> calling(client->calling);
}

}  // namespace corvane::Net::Info
