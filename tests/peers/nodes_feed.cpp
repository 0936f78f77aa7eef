/*
 * Records node events as text lines and turns account JSON into calls on a model. Each
 * notification is formatted into one line and appended under a mutex, and tests wait for a line,
 * copy the list or take it away. Questions about a connection are answered from values a test has
 * scripted by connection id. The feed handles emails first, then devices and interfaces, then
 * invites and connections, so later steps find what earlier ones stored.
 */
#include "tests/peers/nodes_feed.h"

#include "net/json_text.h"

namespace corvane::testing {

namespace {

std::string Bool(bool value) { return value ? "true" : "false"; }

// A dash in place of an empty value keeps the number of fields in a line fixed, so expected lines
// can be written exactly.
std::string Or(const std::string& text) { return text.empty() ? "-" : text; }

}  // namespace

NodesRecorder::NodesRecorder(std::string node, SSL::Context context)
    : node_(std::move(node)), context_(std::move(context)),
      loop_(Core::WorkLoop::Create("session:test")) {
  loop_->Launch(1);
}

NodesRecorder::~NodesRecorder() { loop_->Terminate(true); }

Session::Info::Data NodesRecorder::GetInfo() {
  Data data;
  data.nid = node_;
  return data;
}

void NodesRecorder::Add(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

void NodesRecorder::NodesManagerUpdatedNodeStatus(const std::string& nid,
                                                  const std::string& status) {
  Add("status " + nid + " " + status);
}
void NodesRecorder::NodesManagerUpdatedDeviceVisibility(const std::string& nid,
                                                        const std::string& devid, bool visible) {
  Add("devvis " + nid + " " + devid + " " + Bool(visible));
}
void NodesRecorder::NodesManagerUpdatedNodeVisibility(const std::string& nid, bool visible,
                                                      bool report) {
  if (loop_->OnThread()) {
    // This lock ends with the inner block because Add takes the same mutex, which is not
    // recursive; holding it across the call would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    ++on_loop_;
  }
  Add("nodevis " + nid + " " + Bool(visible) + " " + Bool(report));
}
void NodesRecorder::NodesManagerUpdatedConnectionStatus(const std::string& cid,
                                                        const std::string& nid_server,
                                                        const std::string& devid,
                                                        const std::string& status, bool restore) {
  Add("conn " + cid + " " + nid_server + " " + devid + " " + status + " " + Bool(restore));
}
void NodesRecorder::NodesManagerUpdatedConnInfo(const std::string& cid,
                                                const Json::Value& record) {
  Add("conninfo " + cid + " " + Or(JSON::MaybeGetStrFromJson(record, "st", "")) + " " +
      Or(JSON::MaybeGetStrFromJson(record, "email_client", "")));
}
void NodesRecorder::NodesManagerDisablesDeviceReconnect(const std::string& devid,
                                                        const std::string& nid) {
  Add("noreconnect " + devid + " " + nid);
}
bool NodesRecorder::NodesManagerGetConnectionReconnectFlag(const std::string& cid) {
  return Get(cid).reconnect;
}
bool NodesRecorder::NodesManagerGetConnectionAliveStatus(const std::string& cid) {
  return Get(cid).alive;
}
bool NodesRecorder::NodesManagerGetConnectionEnabledKeepdev(const std::string& cid) {
  return Get(cid).keepdev;
}
void NodesRecorder::NodesManagerUpdatedConnectedDevice(const std::string& cid,
                                                       const Json::Value& device) {
  Add("conndev " + cid + " " + Or(JSON::MaybeGetStrFromJson(device, "st", "")));
}

// A second call for the same id replaces its answers, so a test can change them between two
// questions.
void NodesRecorder::Script(const std::string& cid, Answers answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[cid] = answers;
}

NodesRecorder::Answers NodesRecorder::Get(const std::string& cid) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = answers_.find(cid);
  // An id without a script gets default-made Answers, so tests need to script only the connections
  // they care about.
  return found == answers_.end() ? Answers{} : found->second;
}

std::vector<std::string> NodesRecorder::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reading and emptying are one step under the lock, so a line added at the same time is either
  // in this result or in the next, not lost.
  return std::exchange(lines_, {});
}

std::vector<std::string> NodesRecorder::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool NodesRecorder::WaitLine(const std::string& line, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Searches the lines still held, so an event recorded before the call counts at once, while one
  // removed by Take() does not.
  return changed_.wait_for(lock, timeout, [&] {
    for (const auto& seen : lines_)
      if (seen == line) return true;
    return false;
  });
}

int NodesRecorder::VisibilityReportsOnLoop() {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_loop_;
}

void NodesRecorder::Drain() { loop_->PerformSync([] {}); }

void AccountFeed::Feed(const Json::Value& data) {
  if (!data.isObject()) return;
  // Data without a "diff" member is a full state and replaces what the model held; with it, the
  // data is added to the present state.
  if (!data.isMember("diff")) model_.ResetAllInfo();
  // The id is kept between feeds, so a later diff that leaves out "uid" still recognises the own
  // account.
  if (data["uid"].isString()) own_uid_ = data["uid"].asString();
  const Json::Value& accounts = data["accs"];
  // Data without accounts may still carry invites and connections, so these are handled before
  // returning.
  if (!accounts.isObject()) {
    model_.ProcessInvites(data);
    model_.ProcessConnections(data);
    return;
  }
  // A pass of its own over the accounts: the emails are all set before any node is handled,
  // whatever the order of the accounts.
  for (auto it = accounts.begin(); it != accounts.end(); ++it)
    if ((*it).isObject() && (*it)["email"].isString())
      model_.SetAccountEmail(it.name(), (*it)["email"].asString());
  for (auto it = accounts.begin(); it != accounts.end(); ++it) {
    // Nodes of the own account go in with an empty email. With own_uid_ "7", account "7" gives ""
    // and account "9" gives its own address.
    const std::string email =
        it.name() == own_uid_ ? "" : JSON::MaybeGetStrFromJson(*it, "email", "");
    // Indexing a JSON value that is neither an object nor null by name is an error in JsonCpp, so
    // such an account is given a null here and skipped below.
    const Json::Value& nodes = (*it).isObject() ? (*it)["nodes"] : Json::Value::nullSingleton();
    if (!nodes.isObject()) continue;
    for (auto node = nodes.begin(); node != nodes.end(); ++node) {
      std::map<std::string, Json::Value> infos;
      model_.ProcessListDevs(node.name(), email, *node, infos);
      model_.ProcessNetworkInterfaces(node.name(), *node);
    }
  }
  model_.ProcessInvites(data);
  model_.ProcessConnections(data);
}

}  // namespace corvane::testing
