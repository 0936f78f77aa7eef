/*
 * Records what a device-connection registry does to its surroundings and lets a test script the
 * answers it gets. Calls to the session arrive on whatever thread makes them; Add stamps that
 * thread, stores the report under a mutex and wakes WaitFor. Transports come from FakeFactory,
 * remember what they were asked, and send reports back through their delegate from a loop of their
 * own. Tests wait for reports, refresh counts or log lines, and call Drain before checking that
 * nothing more came. The factory and refresh hooks hold plain pointers, so their owners must
 * outlive the registry that uses them.
 */
#include "tests/peers/device_connections_support.h"

#include "core/logging.h"
#include "core/semaphore.h"

namespace corvane::testing::dc {

// The static initializer runs once even if several threads get here together. Nothing here deletes
// the writer, so a loop that logs while the program is shutting down still finds it.
CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* made = new CaptureWriter;
    Core::Logging::AddWriter(made, 0);
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    return made;
  }();
  return *writer;
}

// Polls every 5 ms. The log is searched before the deadline is checked, so even a zero timeout
// looks once.
bool WaitLog(const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Log().Contains(needle)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> LogLines(const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& line : Log().Lines())
    if (line.find(needle) != std::string::npos) found.push_back(line);
  return found;
}

// Session stand-in ------------------------------------------------------------

SessionStandIn::SessionStandIn(std::string node)
    : node_(std::move(node)), loop_(Core::WorkLoop::Create("session:test")) {
  loop_->Launch(1);
  // Must follow Launch, since the task has to run on the loop's thread to learn its id; LoopThread
  // then needs no lock because the id is not written again.
  loop_->PerformSync([this] { loopThread_ = std::this_thread::get_id(); });
}

SessionStandIn::~SessionStandIn() { loop_->Terminate(false); }

void SessionStandIn::Add(Report report) {
  // Overwrites the thread field with the calling thread, so Add has to be called directly from the
  // callback and not be handed to another loop.
  report.thread = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(std::move(report));
  }
  // Notified after the lock is released, so that a woken waiter does not run straight into a mutex
  // still held here.
  changed_.notify_all();
}

void SessionStandIn::DeviceConnectionParametersUpdated(const std::string& cid,
                                                       const std::string& nid_server,
                                                       const std::string& devid,
                                                       const Json::Value& params) {
  // Report takes devid before nid_server, the reverse of this callback's parameters. All are
  // strings, so a swap would compile and show up as wrong reports.
  Report r("params", cid, devid, nid_server);
  r.json = params;
  Add(std::move(r));
}

void SessionStandIn::DeviceConnectionWasLaunched(const std::string& cid,
                                                 const Json::Value& command, int code) {
  Report r("launched", cid);
  r.code = code;
  r.json = command;
  Add(std::move(r));
}

void SessionStandIn::DeviceConnectionWasTerminated(const std::string& cid,
                                                   const std::string& devid,
                                                   const std::string& nid_server,
                                                   const std::string& phase, int reason,
                                                   int64_t seconds) {
  Report r("terminated", cid, devid, nid_server, phase);
  r.code = reason;
  r.seconds = seconds;
  Add(std::move(r));
}

void SessionStandIn::DeviceConnectionStateChanged(const std::string& cid) {
  Add(Report("state", cid));
}

void SessionStandIn::DeviceConnectionWantsDisconnect(const std::string& cid) {
  Add(Report("disconnect", cid));
}

bool SessionStandIn::DeviceConnectionWantsComportVirtualName(const std::string& devid,
                                                             const std::string& nid_server,
                                                             std::string& name) {
  // Add locks mutex_ itself, and std::mutex is not recursive, so the report has to be stored
  // before the lock below is taken.
  Add(Report("comport", "", devid, nid_server));
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = comportNames_.find(devid + "|" + nid_server);
  // With no scripted name the caller's string is left as it was.
  if (it == comportNames_.end()) return false;
  name = it->second;
  return true;
}

bool SessionStandIn::DeviceConnectionWantsReconnect(const std::string& cid) {
  Add(Report("reconnect", cid));
  std::function<bool(const std::string&)> answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The answer is copied under the lock and called without it, so a scripted answer may itself
    // use Reports or the setters without deadlock.
    answer = reconnectAnswer_;
  }
  return answer ? answer(cid) : false;
}

void SessionStandIn::SetReconnectAnswer(std::function<bool(const std::string&)> answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnectAnswer_ = std::move(answer);
}

void SessionStandIn::SetComportName(const std::string& devid, const std::string& nid,
                                    const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  comportNames_[devid + "|" + nid] = name;
}

std::vector<Report> SessionStandIn::Reports(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Report> found;
  for (const auto& r : reports_)
    if (kind.empty() || r.kind == kind) found.push_back(r);
  return found;
}

std::optional<Report> SessionStandIn::WaitFor(const std::string& kind, const std::string& cid,
                                              int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  std::optional<Report> found;
  // The predicate recounts from the first report on each wake and stops at the match numbered
  // count. With count 2 and cid "21" it skips the first report for 21 and copies the second. An
  // empty cid matches any connection; on timeout the result stays empty.
  changed_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& r : reports_) {
      if (r.kind == kind && (cid.empty() || r.cid == cid) && ++seen == count) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Waits for an empty task to finish. The loop has one thread, so what was queued earlier has run
// by then.
void SessionStandIn::Drain() { loop_->PerformSync([] {}); }

// Scripted transport ------------------------------------------------------------

FakeTransport::FakeTransport(unsigned id, int compression, bool keepdev,
                             std::shared_ptr<USB::Transport::Delegate> delegate,
                             Core::WorkLoop::Ptr loop)
    : id(id),
      compression(compression),
      delegate(std::move(delegate)),
      delegateLoop(std::move(loop)),
      ownLoop(Core::WorkLoop::Create("wl:fake")),
      keepdev(keepdev) {
  // One thread, separate from delegateLoop, so tests can tell reports made here from work on the
  // session's loop.
  ownLoop->Launch(1);
}

FakeTransport::~FakeTransport() { ownLoop->Terminate(false); }

bool FakeTransport::LaunchUSBServer(std::shared_ptr<BaseDevice>, int idle) {
  launched = "usb-server";
  launchIdle = idle;
  return acceptLaunch;
}

bool FakeTransport::LaunchUSBClient(int idle) {
  launched = "usb-client";
  launchIdle = idle;
  return acceptLaunch;
}

// As on Linux: the serial-port ends refuse.
bool FakeTransport::LaunchCOMServer(std::shared_ptr<BaseDevice>, int) {
  // The idle time is not recorded, so launchIdle keeps the value of an earlier launch;
  // LaunchCOMClient does record it, though it refuses too.
  launched = "com-server";
  return false;
}

bool FakeTransport::LaunchCOMClient(const std::string& name, int idle) {
  launched = "com-client:" + name;
  launchIdle = idle;
  return false;
}

void FakeTransport::Terminate() {
  // fetch_add returns the old count, so the first call alone can queue an end while later calls
  // are still counted. If reportEnd is off on that first call, turning it on later brings no end.
  if (terminates.fetch_add(1) == 0 && reportEnd) {
    const unsigned number = id;
    // The task owns copies of the delegate and the id and does not refer to this object.
    ownLoop->Perform([d = delegate, number] { d->UTTerminated(number, 0); });
  }
}

bool FakeTransport::SetIoTransport(std::shared_ptr<IO::Transport>,
                                   const std::vector<unsigned char>& key) {
  // The key is recorded and waiting is cleared even when ioResult makes the call report failure.
  ioKeys.Change([&](auto& keys) { keys.push_back(key); });
  waiting = false;
  return ioResult;
}

bool FakeTransport::ReportOnOwnLoop(const std::string& kind, int code) {
  bool answer = false;
  const unsigned number = id;
  // Running synchronously keeps the captured locals valid and means the delegate's call has
  // returned before the test goes on. An unknown kind calls nothing and gives false.
  ownLoop->PerformSync([&] {
    if (kind == "terminated") delegate->UTTerminated(number, code);
    if (kind == "reconnecting") answer = delegate->UTReconnecting(number);
    if (kind == "disconnect") delegate->UTDisconnect(number);
  });
  return answer;
}

Session::DeviceConnections::TransportFactory FakeFactory::Factory() {
  return [this](unsigned id, int compression, bool keepdev, IO::Transport::Ptr,
                std::shared_ptr<USB::Transport::Delegate> delegate, Core::WorkLoop::Ptr loop) {
    auto made =
        std::make_shared<FakeTransport>(id, compression, keepdev, std::move(delegate), loop);
    std::lock_guard<std::mutex> lock(mutex_);
    made_.push_back(made);
    return std::static_pointer_cast<USB::Transport>(made);
  };
}

std::shared_ptr<FakeTransport> FakeFactory::For(unsigned id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searched from the newest, because two registries sharing one factory can each have a transport
  // with the same id.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it)
    if ((*it)->id == id) return *it;
  return nullptr;
}

std::shared_ptr<FakeTransport> FakeFactory::Last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_.empty() ? nullptr : made_.back();
}

std::function<void()> Refreshes::Hook() {
  return [this] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.notify_all();
  };
}

int Refreshes::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(threads_.size());
}

// True when no refresh has happened, so it proves something only next to a count.
bool Refreshes::AllOn(std::thread::id thread) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto t : threads_)
    if (t != thread) return false;
  return true;
}

// Succeeds at count or more; an exact number needs a Drain and Count afterwards.
bool Refreshes::WaitCount(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return static_cast<int>(threads_.size()) >= count; });
}

Json::Value Params(const std::string& devid, const std::string& nid_server,
                   const std::string& nid_client, const std::string& zip) {
  Json::Value p(Json::objectValue);
  p["devid"] = devid;
  p["nid_server"] = nid_server;
  p["nid_client"] = nid_client;
  p["zip"] = zip;
  p["phase"] = "ph0";
  p["restore"] = false;
  return p;
}

}  // namespace corvane::testing::dc
