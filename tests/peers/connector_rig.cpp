/*
 * Runs device connectors against a recorded session so tests can order links and check what comes
 * back. A Node ties a connector to a RecordingDelegate and an SSL context built from an issued
 * identity; the command builders make the JSON orders a test hands to it. What the connector
 * reports is stored under one mutex, and a shared condition variable wakes the threads waiting for
 * it. Log capture is process-wide, and its waiters poll instead of being woken. At process end a
 * test environment waits for leftover threads.
 */
#include "tests/peers/connector_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <thread>

#include "core/logging.h"
#include "net/ssl_context.h"
#include "tests/net/tls_support.h"
#include "tests/support/loopback.h"

#include <unistd.h>

namespace corvane::testing {

namespace {

// Linux lists one directory per live thread of the process under this path, so counting entries
// counts threads, the caller included.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Link threads are detached (listener hand-offs, connector workers) and may
// still be ending when the last test returns; the process waits for them so
// that it never exits under a thread that still holds TLS state.
class LinkThreadsSettle : public ::testing::Environment {
 public:
  // Taken before the first test runs, so threads that already exist then are never waited for.
  void SetUp() override { baseline_ = ThreadCount(); }
  // Polls for at most 1000 rounds of 10 ms, about 10 s, then returns without failing the run. With
  // a baseline of 1 it stops as soon as 2 or fewer threads remain.
  void TearDown() override {
    // One thread more may stay: the process-wide handshake deadline loop.
    for (int i = 0; i < 1000 && ThreadCount() > baseline_ + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  size_t baseline_ = 0;
};

// Registered during static initialization, hence before the tests run. GoogleTest takes ownership
// of the environment and deletes it, so it must not be freed here.
[[maybe_unused]] ::testing::Environment* const settle =
    ::testing::AddGlobalTestEnvironment(new LinkThreadsSettle);

}  // namespace

// One thread on the loop keeps the tasks posted to it in sequence, which is what makes the order
// of the recorded reports meaningful.
RecordingDelegate::RecordingDelegate(std::string node)
    : node_(std::move(node)), loop_(Core::WorkLoop::Create("session:test")) {
  loop_->Launch(1);
}

// The loop ends in the destructor body, while the mutex and the lists that its tasks write to
// still exist.
RecordingDelegate::~RecordingDelegate() { loop_->Terminate(true); }

// Reads the node through GetNodeID(), which locks the mutex. That mutex is not recursive, so this
// must not be called with it held.
Session::Info::Data RecordingDelegate::GetInfo() {
  Data data;
  data.nid = GetNodeID();
  return data;
}

std::string RecordingDelegate::GetNodeID() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return node_;
}

void RecordingDelegate::SetNodeID(const std::string& node) {
  std::lock_guard<std::mutex> lock(mutex_);
  node_ = node;
}

// A report from the wrong thread fails the test but is still stored, so waiters go on. All waiters
// are notified because those for reports and those for bound endpoints share one condition
// variable.
void RecordingDelegate::Add(Report report) {
  EXPECT_TRUE(loop_->OnThread()) << "report " << report.kind << " off the session's loop";
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back(std::move(report));
  changed_.notify_all();
}

void RecordingDelegate::DeviceConnectorEstablishedChannel(const std::string& chid,
                                                          const Json::Value& command,
                                                          IO::Transport::Ptr transport) {
  // The fields are positional: kind, id, devid, phase, code, command, transport, key. Reordering
  // Report would silently shift the strings here and in the calls below.
  Add({"chan_ok", chid, "", "", 0, command, transport, ""});
}
void RecordingDelegate::DeviceConnectorEstablishedConnection(const std::string& cid,
                                                             const Json::Value& command,
                                                             IO::Transport::Ptr transport) {
  Add({"conn_ok", cid, "", "", 0, command, transport, ""});
}
void RecordingDelegate::DeviceConnectorFailedToEstablishChannel(const std::string& chid,
                                                                const std::string& phase,
                                                                int code) {
  Add({"chan_fail", chid, "", phase, code, {}, nullptr, ""});
}
void RecordingDelegate::DeviceConnectorFailedToEstablishConnection(const std::string& cid,
                                                                   const std::string& devid,
                                                                   const std::string& phase,
                                                                   int code) {
  Add({"conn_fail", cid, devid, phase, code, {}, nullptr, ""});
}
// Stores directly instead of through Add(), so this report is accepted from any thread, not just
// the session's loop.
void RecordingDelegate::DeviceConnectorUseChannelAsChat(const std::string& nid,
                                                        IO::Transport::Ptr transport) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back({"chat", nid, "", "", 0, {}, transport, ""});
  changed_.notify_all();
}
void RecordingDelegate::DeviceConnectorReconnectingOK(const std::string& cid,
                                                      IO::Transport::Ptr transport,
                                                      const std::string& symmetric_key) {
  Add({"reconnect", cid, "", "", 0, {}, transport, symmetric_key});
}

// Kept in a list of its own, so bound endpoints do not count towards WaitReports().
void RecordingDelegate::DeviceConnectorBoundUDPEndpoint2(const std::string& id,
                                                         Session::DeviceConnector::IPv4 address,
                                                         unsigned short port, bool connection) {
  EXPECT_TRUE(loop_->OnThread()) << "bound endpoint of " << id << " off the session's loop";
  std::lock_guard<std::mutex> lock(mutex_);
  bound_.push_back({id, address, port, connection});
  changed_.notify_all();
}

std::vector<RecordingDelegate::Bound> RecordingDelegate::BoundEndpoints() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound_;
}

bool RecordingDelegate::WaitBound(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return bound_.size() >= count; });
}

std::vector<Report> RecordingDelegate::Reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

// The count is a total since construction, not a number of new reports: with one already stored,
// waiting for 2 returns after one more. Returns false on time-out.
bool RecordingDelegate::WaitReports(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
}

void RecordingDelegate::Drain() { loop_->PerformSync([] {}); }

// Issues each name and serial pair once per process and returns the same identity afterwards. The
// lock is held while issuing, so two threads asking for the same pair cannot end up with different
// certificates.
std::string NodeIdentity(const std::string& common_name, const std::string& serial_hex) {
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = common_name + "/" + serial_hex;
  auto found = made.find(key);
  if (found != made.end()) return found->second;
  const Issued authority = TestAuthority();
  Request request;
  request.subject = {{"CN", common_name}};
  request.serial_hex = serial_hex;
  const std::string identity = Issue(authority, request).Identity(authority.certificate);
  made[key] = identity;
  return identity;
}

// Caps these three waits at 3 s, well under the 20 s default of the report waiters, so a time-out
// in the connector can be seen as a report before the test gives up.
Session::DeviceConnector::Options Node::ShortLimits() {
  Session::DeviceConnector::Options options;
  options.handshake_ms = 3000;
  options.relay_reply_ms = 3000;
  options.sync_ms = 3000;
  return options;
}

Node::Node(const std::string& node_id, const std::string& serial_hex,
           Session::DeviceConnector::Options options, const std::string& common_name)
    : node(node_id),
      serial(serial_hex),
      delegate(node_id),
      connector(std::move(options)) {
  // The library is initialized before the first context is made, and the connector gets its
  // context here, ahead of any Launch(). An empty common name becomes "node " plus the id, such as
  // "node 17".
  SSL::Initialize();
  context = SSL::CreateContext(
      NodeIdentity(common_name.empty() ? "node " + node_id : common_name, serial_hex), "", true);
  connector.UpdateSSLContext(context);
}

Node::~Node() { Terminate(); }

bool Node::Launch() {
  // A port the kernel just had free; the connector steps on when it is taken.
  int free_port = 0;
  // Listening makes the kernel pick a free port; the probe is closed before the launch so that the
  // connector can bind the same number.
  const int probe = ListenLoopback(free_port);
  ::close(probe);
  port = static_cast<unsigned short>(free_port);
  return connector.Launch(&delegate, port);
}

// Needs the session's loop running. That holds in the destructor too, since the delegate, which
// ends the loop, is destroyed only after the destructor body. A test that calls this itself causes
// a second call to the connector on destruction.
void Node::Terminate() {
  delegate.GetWorkLoop()->PerformSync([this] { connector.Terminate(); });
}

// Both ends get the same ids; only the serial differs, so a test builds the command once per node,
// each time with the other node's serial.
Json::Value ConnectionCommand(const std::string& other_serial) {
  Json::Value command;
  command["cmd"] = "conn_tcp";
  command["cid"] = "1234";
  command["devid"] = "dev-7";
  command["nid_client"] = "17";
  command["nid_server"] = "42";
  command["phase"] = "ph1";
  command["restore"] = false;
  command["zip"] = "lz4";
  command["ssl_crt_other"] = other_serial;
  return command;
}

Json::Value ChannelCommand(const std::string& chid, const std::string& peer,
                           const std::string& peer_serial) {
  Json::Value command;
  command["cmd"] = "chan_tcp";
  command["chid"] = chid;
  command["peer_nid"] = peer;
  command["peer_crt"] = peer_serial;
  command["phase"] = "ph2";
  return command;
}

// Capture starts with the first call, so call this before the action whose lines matter. The
// writer is never deleted, which lets threads still running at exit log through it.
CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* made = new CaptureWriter;
    Core::Logging::AddWriter(made, 0);
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    return made;
  }();
  return *writer;
}

// Lines captured earlier also match, so a text logged by a previous test satisfies the wait at
// once. An empty list never matches and runs into the time-out.
bool WaitLog(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const auto& text : texts)
      if (Log().Contains(text)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool WaitLogCount(const std::string& text, int count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int found = 0;
    // Adds 0 or 1 per line, so a line holding the text twice counts once: "a a", "b" and "a" give
    // 2 for "a".
    for (const auto& line : Log().Lines()) found += line.find(text) != std::string::npos;
    if (found >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace corvane::testing
