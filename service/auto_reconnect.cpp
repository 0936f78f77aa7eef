/*
 * Makes automatic connection attempts to the server one at a time on a work loop. A deferral parks
 * a node's devices until its timer or an explicit un-defer releases them, and each released device
 * becomes its own queued attempt. An attempt sends one request, then blocks the loop while the
 * delegate's callbacks fill a shared Answer and signal it. The outcome ends the matter, forgets
 * the connection or schedules the same attempt again with a longer delay. Launch must come before
 * posting, and Terminate wakes a blocked attempt before it joins the loop.
 */
#include "service/auto_reconnect.h"

#include <utility>
#include <vector>

#include "core/logging.h"
#include "protocol/vocabulary_node.h"

namespace corvane {

namespace node = protocolv3::node;

// What the server said to one attempt; the callbacks may outlive the attempt.
struct AutoReconnect::Answer {
  // Signalled by the acknowledgement, the response, an error or Terminate; the fields below tell
  // the waiter which one it was.
  Core::Semaphore signal;
  // Guards the three fields below, which other threads write while the loop waits.
  std::mutex mutex;
  bool acknowledged = false;
  bool aborted = false;
  // Empty means that no error has arrived; a successful response leaves it empty too.
  std::string error;
};

// The delegate is not owned and must stay valid until Terminate has joined the loop, because
// attempts call it from there.
AutoReconnect::AutoReconnect(Delegate* delegate, Settings::User::Ptr user, Timings timings)
    : delegate_(delegate), user_(std::move(user)), timings_(timings) {}

AutoReconnect::~AutoReconnect() { Terminate(); }

// Holds mutex_ until the loop is launched, so a concurrent Post sees either no loop or a launched
// one. Clearing stopping_ allows a new launch after Terminate.
void AutoReconnect::Launch() {
  auto log = CV_LOGGER(0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (loop_) {
    log.Warning("Already launched.");
    return;
  }
  log.Debug("Launching Defered WorkLoop...");
  stopping_ = false;
  loop_ = Core::WorkLoop::Create(("defered:" + user_->title).c_str());
  loop_->Launch(1);
  log.Debug("Defered WorkLoop launched.");
}

// Must not be called from the loop, since it joins that thread. The join happens outside mutex_:
// running work takes that mutex in Loop() and Stopping(), and would deadlock against a holder that
// waits for it.
void AutoReconnect::Terminate() {
  Core::WorkLoop::Ptr loop;
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the loop out under the lock makes a repeated call, such as the destructor's after an
    // explicit Terminate, return at once.
    loop = std::exchange(loop_, nullptr);
    if (!loop) return;
    stopping_ = true;
    answer = answer_;
  }
  auto log = CV_LOGGER(0);
  log.Debug("Terminating Defered WorkLoop...");
  // An attempt waiting for the server must not hold the deactivation.
  if (answer) {
    {
      // The flag is set before the signal, so the woken waiter cannot take the wake-up for a
      // response.
      std::lock_guard<std::mutex> lock(answer->mutex);
      answer->aborted = true;
    }
    answer->signal.Signal();
  }
  loop->Terminate(true);
  // The thread is joined: nothing else touches the map now.
  deferred_.clear();
  log.Debug("Defered WorkLoop terminated.");
}

bool AutoReconnect::IsRunning() const { return Loop() != nullptr; }

// Null from the moment Terminate begins, which also keeps work already running from queueing more.
Core::WorkLoop::Ptr AutoReconnect::Loop() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_ ? nullptr : loop_;
}

bool AutoReconnect::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_ || !loop_;
}

bool AutoReconnect::PostAutoReconnect(const std::string& devid, const std::string& nid) {
  auto loop = Loop();
  return loop && loop->Perform([this, devid, nid] { DoAutoReconnect(devid, nid); });
}

bool AutoReconnect::PostDeferAutoReconnect(const std::string& devid, const std::string& nid) {
  auto loop = Loop();
  return loop && loop->Perform([this, devid, nid] { DoDeferAutoReconnect(devid, nid); });
}

bool AutoReconnect::PostUnDeferAutoReconnect(const std::string& nid) {
  auto loop = Loop();
  return loop && loop->Perform([this, nid] { DoUnDeferAutoReconnect(nid); });
}

void AutoReconnect::DoDeferAutoReconnect(const std::string& devid, const std::string& nid) {
  auto loop = Loop();
  if (!loop) return;
  CV_LOGGER(0).Debug("Deferring auto-reconnect of device '%s' at node #%s", devid.c_str(),
                     nid.c_str());
  // Creates the entry on the node's first deferral; later ones add to the same set, where a
  // repeated device counts once.
  DeferredConnectionsNode& entry = deferred_[nid];
  if (entry.operation != 0) loop->Cancel(entry.operation);
  entry.devices.insert(devid);
  // Every further deferral for the node starts the wait again.
  entry.operation =
      loop->PerformAfter(timings_.defer_ms, [this, nid] { DoUnDeferAutoReconnect(nid); });
}

// Reached from the timer or from PostUnDeferAutoReconnect. For a node without a deferral the
// lookup makes an empty entry, which is erased again with nothing queued.
void AutoReconnect::DoUnDeferAutoReconnect(const std::string& nid) {
  auto loop = Loop();
  if (!loop) return;
  DeferredConnectionsNode& entry = deferred_[nid];
  // After an early end, a timer left running would cut short a later deferral of the same node.
  if (entry.operation != 0) loop->Cancel(entry.operation);
  // Moved out first, because the erase destroys the entry that the reference points to.
  const std::set<std::string> devices = std::move(entry.devices);
  deferred_.erase(nid);
  CV_LOGGER(0).Debug("Ending the deferral of %zu device(s) at node #%s", devices.size(),
                     nid.c_str());
  for (const auto& devid : devices)
    loop->Perform([this, devid, nid] { DoAutoReconnect(devid, nid); });
}

Json::Value AutoReconnect::MakeRequest(const std::string& devid, const std::string& nid_client,
                                       const std::string& nid_server, const Json::Value& record) {
  namespace member = node::obj::conn_info;
  Json::Value request(Json::objectValue);
  request["cmd"] = node::cmd::connect_remote_dev;
  request[member::dev_id] = devid;
  request[member::node_id_client] = nid_client;
  request[member::node_id_server] = nid_server;
  // A record that is no object, or whose compression is missing or not a string, yields "no".
  const Json::Value& zip = record.isObject() ? record[member::compression] : Json::Value();
  request[member::compression] = zip.isString() ? zip.asString() : std::string("no");
  request[member::restore] = true;
  // Sent only when the record has it, and always as a boolean: true stays true, 1 becomes true, 0
  // and the string "1" become false.
  if (record.isObject() && record.isMember(member::keepdev))
    request[member::keepdev] = record[member::keepdev].isBool()
                                   ? record[member::keepdev].asBool()
                                   : record[member::keepdev].isIntegral() &&
                                         record[member::keepdev].asInt64() != 0;
  return request;
}

// Retries come through here as well, so the three checks below run anew each time: a connection
// made or forgotten during the delay ends the chain of attempts.
void AutoReconnect::DoAutoReconnect(const std::string& devid, const std::string& nid) {
  auto log = CV_LOGGER(0);
  if (Stopping()) return;
  Json::Value existing;
  if (delegate_->GetConnectionInfo(nid, devid, existing)) {
    const Json::Value& client = existing[node::obj::conn_info::node_id_client];
    log.Error("Connection to device '%s' at Node#%s was already established by Node#%s.",
              devid.c_str(), nid.c_str(), client.isString() ? client.asCString() : "");
    return;
  }
  Json::Value record;
  if (!user_->GetPendingConnection(devid, nid, record)) {
    log.Error("There is no registered pending connection at Node#%s of device '%s'",
              nid.c_str(), devid.c_str());
    return;
  }
  std::string cid;
  if (delegate_->GetClientConnectionID(nid, devid, cid)) {
    log.Warning("Connection to device '%s' at Node#%s was already established: #%s.",
                devid.c_str(), nid.c_str(), cid.c_str());
    return;
  }
  log.Info("Auto-reconnecting device '%s' at Node#%s...", devid.c_str(), nid.c_str());
  const Json::Value request = MakeRequest(devid, delegate_->GetNodeID(), nid, record);
  log.Debug("Sending 'connect_remote_dev' to server...");

  auto answer = std::make_shared<Answer>();
  {
    // The stop check and the publishing of answer_ share one lock: either Terminate finds this
    // answer and wakes it, or the attempt sees the stop and sends nothing.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !loop_) return;
    answer_ = answer;
  }
  // Withdraws the answer on every return path below, so Terminate does not signal an attempt that
  // has ended.
  struct Clear {
    AutoReconnect* self;
    ~Clear() {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->answer_.reset();
    }
  } clear{this};

  // The acknowledgement sets a flag and an error stores its text, while a response only signals:
  // success is read from the absence of an error.
  const bool sent = delegate_->SendToMaster(
      request,
      [answer](const Json::Value&) {
        {
          std::lock_guard<std::mutex> lock(answer->mutex);
          answer->acknowledged = true;
        }
        answer->signal.Signal();
      },
      [answer](const Json::Value&) { answer->signal.Signal(); },
      [answer](const std::string& err, const Json::Value&) {
        {
          std::lock_guard<std::mutex> lock(answer->mutex);
          // An empty error text would read as success below, so a general error word replaces it.
          answer->error = err.empty() ? std::string(node::error::error) : err;
        }
        answer->signal.Signal();
      });
  // Without a link the attempt is neither counted as a failure nor scheduled again.
  if (!sent) {
    log.Warning("There is no link to the server: auto-reconnect of device '%s' at Node#%s ends.",
                devid.c_str(), nid.c_str());
    return;
  }

  // The state after one wait: whether it ended by an answer and what it was.
  auto wait = [&](bool& acknowledged, std::string& error) {
    // Waits without the answer's mutex, which the callbacks need before they signal. Both waits
    // block the loop, so with the default timings other queued work can be held for up to 2 x 60
    // s.
    const bool woken = answer->signal.Wait(timings_.answer_wait_ms);
    std::lock_guard<std::mutex> lock(answer->mutex);
    acknowledged = answer->acknowledged;
    error = answer->error;
    return woken && !answer->aborted;
  };
  bool acknowledged = false;
  std::string error;
  log.Debug("Waiting for ACK on 'connect_remote_dev'...");
  if (!wait(acknowledged, error)) {
    log.Warning("No answer to 'connect_remote_dev' for device '%s' at Node#%s: the attempt ends.",
                devid.c_str(), nid.c_str());
    return;
  }
  if (!acknowledged && error.empty()) {
    // Answered at once, without an acknowledgement.
    log.Debug("Reconnecting complete successfully.");
    return;
  }
  // An acknowledgement only confirms receipt, so a second wait follows for the result. If an error
  // is already there, that wait is skipped.
  if (acknowledged && error.empty()) {
    log.Debug("Waiting for response on 'connect_remote_dev'...");
    if (!wait(acknowledged, error)) {
      log.Warning("No response to 'connect_remote_dev' for device '%s' at Node#%s: the attempt "
                  "ends.", devid.c_str(), nid.c_str());
      return;
    }
    if (error.empty()) {
      log.Debug("Reconnecting complete successfully.");
      return;
    }
  }
  if (error == JSON::kTransportIsDead) {
    // The server link went, not the device: the next login brings the
    // device's report and a new attempt.
    log.Warning("The link to the server ended during auto-reconnect of device '%s' at Node#%s.",
                devid.c_str(), nid.c_str());
    return;
  }

  log.Error("Server did not acknowledged 'connect_remote_dev' request: %s", error.c_str());
  // Counted in memory even when unsaved: the attempts stay bounded.
  const int retries = user_->IncrementReconnections(devid, nid);
  user_->SaveChange("the failed attempt count of device '" + devid + "' at node #" + nid);
  // These two errors end the attempts but leave the record in place, with the failure counted.
  if (error == node::error::already_exists || error == node::error::device_not_found) return;
  // With the default step, counts 1 to 4 retry after 10, 20, 30 and 40 s, and count 5 forgets the
  // connection. A busy device is forgotten at the first such error.
  if (retries > 4 || error == node::error::device_busy) {
    delegate_->ForgetConnection(devid, nid);
    return;
  }
  if (retries == 0) return;  // forgotten meanwhile
  if (auto loop = Loop())
    loop->PerformAfter(retries * timings_.retry_step_ms,
                       [this, devid, nid] { DoAutoReconnect(devid, nid); });
}

}  // namespace corvane
