/*
 * Gives tests both sides that Session::Control talks to, so that its traffic can be checked
 * message by message. A client made by ControlFixture::AddClient is a FarEnd: its near connection
 * goes to Control::Add, while the test drives the far one and reads what arrives from two inboxes.
 * Control turns to RecordingDelegate for data and operations, which answers from plain fields and
 * logs operations as text lines. Inboxes, the answer word and the call log are filled and read on
 * different threads and have a mutex each; the delegate's answer fields have none, so a test sets
 * them before the operations that read them.
 */
#pragma once

// Session::Control alone: a recording delegate double on a loop of its own,
// control clients over in-process socket pairs, and a scripted central
// server at the far end of a real server link.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "core/work_loop.h"
#include "net/json_connection.h"
#include "service/session_control.h"
#include "tests/service/service_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/transport_pairs.h"

namespace corvane::testing {

using ms = std::chrono::milliseconds;

// Messages arriving at one end of a link, kept in order.
class Inbox {
 public:
  // The lock is released before notifying, so that a woken waiter doesn't run straight into a held
  // mutex. All waiters are woken, as each may wait for something different.
  void Push(const Json::Value& message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(message);
    }
    changed_.notify_all();
  }
  // A snapshot: messages that arrive later are not in it, so callers first wait for a size or a
  // tag.
  std::vector<Json::Value> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  // How many have arrived, without copying them.
  size_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_.size();
  }
  // The first message from position `from` on with that tag (or any when
  // empty); null after the time-out.
  Json::Value WaitTag(const std::string& tag, size_t from = 0, ms timeout = ms(20000)) {
    // An empty tag takes whatever stands at `from` or comes there next: with five messages in the
    // inbox and `from` 5, it waits for the sixth.
    return Wait([&](const Json::Value& m) { return tag.empty() || m["tag"].asString() == tag; },
                from, timeout);
  }
  // `match` runs with the mutex held, so it must not call back into this inbox. Each wake-up scans
  // again from `from`, so a message that was there before the call counts as well as one still to
  // come.
  template <class Match>
  Json::Value Wait(Match match, size_t from = 0, ms timeout = ms(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    Json::Value found;
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < got_.size(); ++i)
        if (match(got_[i])) {
          found = got_[i];
          return true;
        }
      return false;
    });
    // Still null when the time ran out, which callers test with isNull().
    return found;
  }
  // True once at least `size` messages are there. More may have come by then, so this alone
  // doesn't prove an exact count.
  bool WaitSize(size_t size, ms timeout = ms(20000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= size; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> got_;
};

// The far end of a JSON link: commands and notifications go to `requests`,
// replies to `replies`. Notifications are answered `answer` unless silent.
class FarEnd {
 public:
  // Launches the far connection only. The near one is left to whoever gets it: AddClient hands it
  // to Control::Add as it is, ServerLink launches it itself.
  explicit FarEnd(const std::string& name) {
    TransportPair pair = MakePlainPair();
    near_ = JSON::Connection::Create(pair.transport, name, name + "-");
    far_ = JSON::Connection::Create(IO::Transport::Create(pair.peer), "far-" + name, "far-");
    loop_ = Core::WorkLoop::Create("test:far");
    loop_->Launch(1);
    // A raw pointer, because a handler holding the shared one would let the connection own itself
    // for as long as it keeps the handler.
    JSON::Connection* far = far_.get();
    JSON::Connection::LaunchOptions options;
    // Commands leave through Send, which takes no callbacks, so no request is waiting for their
    // replies. This option has such replies reach the handler below.
    options.deliverUnclaimedReplies = true;
    far_->Launch(
        [this, far](const std::string& cmd, const std::string& tag, const Json::Value& message) {
          // The `err` member tells a reply from a command or notification. Returning here keeps a
          // reply from being answered in turn.
          if (message.isMember("err")) {
            replies.Push(message);
            return;
          }
          // Stored before the answer goes out, so whoever sees the answer can count on the request
          // being in the inbox.
          requests.Push(message);
          std::string word;
          {
            // The word is copied under the lock and sent after it, so Answer() never has to wait
            // for the connection.
            std::lock_guard<std::mutex> lock(mutex_);
            word = answer_;
          }
          if (!word.empty()) far->Response(cmd, tag, word, JSON::Object("cmd", cmd));
        },
        [](const std::error_code&) {}, loop_, options);
  }
  // The connections end first, then the loop their handlers run on. The far handler uses this
  // object's inboxes and mutex, so it must not run once the members start to go.
  ~FarEnd() {
    far_->Terminate();
    near_->Terminate();
    loop_->Terminate(true);
  }
  // The far end closes the link.
  void Close() { far_->Terminate(); }
  // The service's side of the link.
  JSON::Connection::Ptr Near() const { return near_; }
  JSON::Connection& Far() { return *far_; }
  void Answer(const std::string& word) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_ = word;
  }
  // Sends a command as is (its tag included).
  void Send(const Json::Value& message) { ASSERT_TRUE(far_->Send(message)); }
  // Sends a command with that tag and waits for the reply with it.
  Json::Value Call(Json::Value message, const std::string& tag) {
    message["tag"] = tag;
    // Counted before sending: a reply from an earlier call with the same tag is passed over, and a
    // quick reply to this one isn't missed.
    const size_t from = replies.Size();
    Send(message);
    return replies.WaitTag(tag, from);
  }
  // Sends `message` and then a command that is always answered; true when
  // nothing answered the first before the second's reply.
  bool Unanswered(Json::Value message) {
    // A new tag for each call (quiet-1, quiet-2), so a late reply to an earlier one isn't taken
    // for this one's.
    message["tag"] = "quiet-" + std::to_string(++counter_);
    const size_t from = replies.Size();
    Send(message);
    // Relies on the commands of one client being answered in order. The marker also leaves a
    // ControlWantsDisconnectAll line in the delegate's call log.
    const Json::Value marker = Call(JSON::Object("cmd", "disconnect_all"), "marker");
    EXPECT_FALSE(marker.isNull());
    for (const auto& reply : replies.Got())
      if (reply["tag"] == message["tag"]) return false;
    // Just the marker's reply may have been added: 3 replies before, 4 now. This also catches an
    // answer that came under some other tag.
    return from + 1 == replies.Size();
  }

  Inbox requests;
  Inbox replies;

 private:
  JSON::Connection::Ptr near_;
  JSON::Connection::Ptr far_;
  Core::WorkLoop::Ptr loop_;
  std::mutex mutex_;
  std::string answer_ = "OK";
  int counter_ = 0;
};

// Records every delegate operation as one line; answers as configured.
class RecordingDelegate : public Session::Control::Delegate {
 public:
  // These four values turn up in the node_info messages that tests compare as whole strings, so
  // changing one breaks those expectations.
  RecordingDelegate() {
    loop_ = Core::WorkLoop::Create("session:test");
    loop_->Launch(1);
    data.nid = "100";
    data.name = "desk";
    data.server = "central-1";
    data.email = "owner@example.test";
  }
  ~RecordingDelegate() override { loop_->Terminate(true); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // Runs on the session's loop and waits.
  void OnLoop(std::function<void()> function) { loop_->PerformSync(std::move(function)); }

  // Answers, set by the tests before the operations run.
  Session::Info::Data data;
  // What the logged bool operations return. False also turns the answer of every kept change into
  // kNotDone, whatever `change` holds.
  bool result = true;
  // What the operations of kept changes answer while `result` holds.
  Change change = Change::kDone;
  int comport_result = 0;
  std::string chat_word = "OK";
  std::set<std::string> first_sight_locked;
  std::set<std::string> attached;  // devices this node attaches already
  bool logged = true;
  std::shared_ptr<FarEnd> master;  // null: offline
  // While this is null, ControlWantsLocalDevices leaves its `devs` argument as the caller passed
  // it.
  Json::Value devices;
  Json::Value node_records = Json::Value(Json::objectValue);  // nid -> record
  Json::Value banners = Json::Value(Json::objectValue);
  bool banners_known = true;
  Json::Value chats = Json::Value(Json::objectValue);  // nid -> {"status", "msg"}
  Json::Value connections = Json::Value(Json::arrayValue);
  Json::Value stats = Json::Value(Json::objectValue);  // cid -> stats
  Json::Value team;  // null: no team
  Settings::User::Ptr user;
  // Runs once, inside the next service status being made, when armed.
  std::function<void()> status_hook;
  // Atomic, as the status may be made on another thread than the one that arms the hook.
  std::atomic<bool> status_hook_armed{false};

  // Session::Info.
  Data GetInfo() override { return data; }
  Core::WorkLoop::Ptr GetWorkLoop() override { return loop_; }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeID() const override { return data.nid; }
  std::string GetUserTitle() const override { return "tester"; }
  Settings::User::Ptr GetUserSettings() const override { return user; }

  // Session::Control::Delegate.
  bool ControlRequestsMaster(const Json::Value& message,
                             JSON::Connection::OnAcknowledged onAcknowledged,
                             JSON::Connection::OnResponse onResponse,
                             JSON::Connection::OnError onError) override {
    Record("ControlRequestsMaster " + message["cmd"].asString());
    // The request is logged even when offline. False then means that none of the three callbacks
    // is kept or called.
    if (!master) return false;
    master->Near()->Request(message, onAcknowledged, onResponse, onError);
    return true;
  }
  Change ControlUpdatesDeviceDescription(const std::string& devid,
                                         const std::string& description) override {
    return Kept("ControlUpdatesDeviceDescription " + devid + " " + description);
  }
  Change ControlUpdatesDeviceStatus(const std::string& devid, bool locked) override {
    return Kept("ControlUpdatesDeviceStatus " + devid + (locked ? " locked" : " unlocked"));
  }
  bool ControlFindsDeviceLockedOnFirstSight(const std::string& devid) override {
    return first_sight_locked.count(devid) != 0;
  }
  Change ControlUpdatesDisconnectTimeout(const std::string& devid, int timeout) override {
    return Kept("ControlUpdatesDisconnectTimeout " + devid + " " + std::to_string(timeout));
  }
  int ControlUpdatesComportVirtualName(const std::string& nid, const std::string& devid,
                                       const std::string& name) override {
    // Record's result is dropped here: `comport_result` is the answer even when `result` is false.
    Record("ControlUpdatesComportVirtualName " + nid + " " + devid + " " + name);
    return comport_result;
  }
  Change ControlUpdatesConnectionParameters(const std::string& cid,
                                            const std::string& zip) override {
    return Kept("ControlUpdatesConnectionParameters " + cid + " " + zip);
  }
  bool ControlEnablesDeviceReconnect(const std::string& devid, const std::string& nid,
                                     const std::string& zip) override {
    return Record("ControlEnablesDeviceReconnect " + devid + " " + nid + " " + zip);
  }
  Change ControlDisablesDeviceReconnect(const std::string& devid,
                                        const std::string& nid) override {
    return Kept("ControlDisablesDeviceReconnect " + devid + " " + nid);
  }
  // A lookup, so it leaves no line in the call log; the second argument makes no difference.
  bool ControlFindsDeviceAttached(const std::string& devid, const std::string&) override {
    return attached.count(devid) != 0;
  }
  bool ControlDisconnectsDevice(const std::string& cid) override {
    return Record("ControlDisconnectsDevice " + cid);
  }
  bool ControlForcesDisconnectDevice(const std::string& cid) override {
    return Record("ControlForcesDisconnectDevice " + cid);
  }
  bool ControlWantsDisconnectAll() override { return Record("ControlWantsDisconnectAll"); }
  bool ControlClosesLocalDeviceConnection(const std::string& devid) override {
    return Record("ControlClosesLocalDeviceConnection " + devid);
  }
  bool ControlWantsServerLoginStatus() override { return logged; }
  bool ControlWantsServiceStatus(Json::Value& out) override {
    // The flag is cleared before the hook runs, so a status asked for meanwhile doesn't run it
    // again. The hook runs on the calling thread and holds this status up until it returns.
    if (status_hook_armed.exchange(false) && status_hook) status_hook();
    out["server"]["logged"] = logged;
    return true;
  }
  bool ControlWantsLocalDevices(std::string& nid, std::string& name,
                                Json::Value& devs) override {
    nid = data.nid;
    name = data.name;
    if (!devices.isNull()) devs = devices;
    return true;
  }
  bool ControlWantsNodeInfo(const std::string& nid, Json::Value& out) override {
    // An unknown nid gives false and leaves `out` untouched, unlike ControlWantsBanners, which
    // fills `out` in either case.
    if (!node_records.isMember(nid)) return false;
    out = node_records[nid];
    return true;
  }
  bool ControlWantsDeviceConnectionsInfo(Json::Value& out) override {
    out = connections;
    return true;
  }
  bool ControlWantsDeviceConnectionStats(const std::string& cid, Json::Value& out) override {
    if (!stats.isMember(cid)) return false;
    out = stats[cid];
    return true;
  }
  bool ControlWantsBanners(Json::Value& out) override {
    out = banners;
    return banners_known;
  }
  std::string ControlWantsToChat(const Json::Value& command) override {
    Record("ControlWantsToChat " + command["nid"].asString());
    return chat_word;
  }
  bool ControlSendsChatMessage(const Json::Value& command) override {
    // The whole command is logged, so a test can check each member that was passed on.
    return Record("ControlSendsChatMessage " + Core::JsonCompact(command));
  }
  bool ControlSendsChatAck(const Json::Value& command) override {
    return Record("ControlSendsChatAck " + Core::JsonCompact(command));
  }
  bool ControlWantsChatStatusAndHistory(const std::string& nid, std::string& status,
                                        Json::Value& history) override {
    if (!chats.isMember(nid)) return false;
    status = chats[nid]["status"].asString();
    history = chats[nid]["msg"];
    return true;
  }
  bool ControlWantsMulticonnBwlist(Json::Value& out) override {
    // Empty arrays and not nulls, so that both lists show up as [] in the message.
    out["allow"] = Json::Value(Json::arrayValue);
    out["deny"] = Json::Value(Json::arrayValue);
    return true;
  }
  bool ControlWantsTeamInfo(Json::Value& out) override {
    if (team.isNull()) return false;
    out = team;
    return true;
  }

 private:
  bool Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    return result;
  }
  Change Kept(const std::string& call) { return Record(call) ? change : Change::kNotDone; }
  Core::WorkLoop::Ptr loop_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A global, because Launch is given a plain function, which can carry no state of its own.
inline bool g_upgrade_required = false;
inline bool UpgradeRequired() { return g_upgrade_required; }

class ControlFixture : public ::testing::Test, public ServiceRootFixture {
 protected:
  ControlFixture() {
    // The flag outlives a test, so it is reset here, before Launch, lest one test's setting reach
    // the next.
    g_upgrade_required = false;
    EXPECT_TRUE(control_.Launch(&delegate_, &UpgradeRequired));
  }
  ~ControlFixture() override {
    if (HasFailure())
      for (const auto& line : ServiceLog().Lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    // Without a link, ControlRequestsMaster answers false from here on. The clients stay in
    // `clients_` until the members are destroyed, after Terminate.
    delegate_.master.reset();
    control_.Terminate();
  }

  // A client attached to the control set, as the session attaches it.
  // `os_user` owns its connection.
  std::shared_ptr<FarEnd> AddClient(const std::string& os_user = "root") {
    static int counter = 0;
    auto client = std::make_shared<FarEnd>("client" + std::to_string(++counter));
    bool added = false;
    // OnLoop waits for the work to end, so capturing `added` by reference is sound and its value
    // is set when checked.
    delegate_.OnLoop([&] { added = control_.Add(client->Near(), os_user); });
    EXPECT_TRUE(added);
    // Keeps the client alive when a test drops the returned pointer, and lets tests reach the
    // latest one as clients_.back().
    clients_.push_back(client);
    return client;
  }
  // A server link whose answers the test gives (the far end's).
  void ServerLink() {
    delegate_.master = std::make_shared<FarEnd>("master");
    delegate_.master->Answer("");
    delegate_.OnLoop([&] {
      // The delegate sends its requests through this near end, so it has to be launched too. Its
      // own handlers are empty: replies go to the callbacks given with each request.
      delegate_.master->Near()->Launch(
          [](const std::string&, const std::string&, const Json::Value&) {},
          [](const std::error_code&) {}, delegate_.GetWorkLoop());
    });
  }
  // Words of the notifications a client got from position `from` on.
  static std::vector<std::string> Words(FarEnd& client, size_t from = 0) {
    std::vector<std::string> words;
    const auto got = client.requests.Got();
    for (size_t i = from; i < got.size(); ++i) words.push_back(got[i]["cmd"].asString());
    return words;
  }

  // Members are destroyed in reverse order, clients first and the delegate last, so `control_`
  // never outlives the delegate it was launched with.
  RecordingDelegate delegate_;
  Session::Control control_;
  std::vector<std::shared_ptr<FarEnd>> clients_;
};

}  // namespace corvane::testing
