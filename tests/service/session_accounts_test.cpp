// The account data a session receives from the stand-in central server: the
// node model and the account record fed from it, invites, banners, team, the
// node records the control clients get and the visibility reports.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/json_text.h"
#include "core/platform.h"
#include "service/server_list_limits.h"
#include "tests/service/node_report_helpers.h"
#include "tests/service/session_fixture.h"

namespace corvane::testing {
namespace {

// The two disk ids differ just in the serial number after SN_, which the test of remembered
// connections relies on. Node 77 lists the first one in kAccounts; the camera is in no account
// data.
constexpr const char* kDisk = "USB/VID_1111&PID_2222&REV_0100&SN_A1";
constexpr const char* kDiskOtherSerial = "USB/VID_1111&PID_2222&REV_0100&SN_ZZ";
constexpr const char* kCamera = "USB/VID_3333&PID_4444&REV_0100&SN_C1";

// A parse failure marks the test as failed and prints the text, but the test goes on with whatever
// value the parser left.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// Counts lines, not occurrences: a line holding the needle twice adds one. Lines from before the
// last ServiceLog().Clear() are not counted.
size_t CountLog(const std::string& needle) {
  size_t count = 0;
  for (const auto& line : ServiceLog().Lines())
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

// Own node 42 and node 77 of account u1, node 88 (no devices) and node 55
// (one device, shared with u1 by invite i4) of account u2.
const char* const kAccounts = R"({"uid": "u1", "accs": {
  "u1": {"email": "owner@example.test", "lvl": 3, "nodes": {
    "42": {"st": "onl", "name": "HOST"},
    "77": {"st": "onl", "name": "peer", "devs": {
      "USB/VID_1111&PID_2222&REV_0100&SN_A1": {"st": "onl", "info": {"name": "Disk", "kind": "usb"}},
      "COM/ttyS0": {"st": "onl", "info": {"name": "ttyS0", "kind": "ser"}}}}}},
  "u2": {"email": "friend@example.test", "nodes": {
    "88": {"st": "onl", "name": "empty"},
    "55": {"st": "onl", "name": "friend", "devs": {
      "USB/B": {"st": "onl", "info": {"name": "Printer", "kind": "usb"}}}}},
    "invites": {"i4": {"nid": "55", "devid": "USB/B", "touid": "u1", "st": "accepted"}}},
  "u3": {"email": "third@example.test"}}})";

class SessionAccountsTest : public SessionFixture {
 protected:
  SessionAccountsTest() {
    // The real operations, not the recording doubles.
    seams_.make_steps = [] { return std::make_shared<SessionSteps>(); };
    seams_.timings.keepdev_node_ms = 300;
  }

  // Logs in with this account data; `prepare` sees the record first.
  void Login(const std::string& x_accs,
             const std::function<void(Settings::User&)>& prepare = nullptr,
             const std::string& x_banners = "{}") {
    // The order matters: the server needs its account data before Create() starts the session, and
    // `prepare` must change the record before the session uses it. An ASSERT in here leaves just
    // this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    ASSERT_TRUE(central_.Started());
    std::string accounts = x_accs;
    const std::string host = Platform::GetHostname();
    // In kAccounts this gives node 42 the machine's own host name, so the login itself does not
    // rename the node.
    for (size_t at; (at = accounts.find("HOST")) != std::string::npos;)
      accounts.replace(at, 4, host);
    // Parsing first reports a typo in a test's JSON here, and the line breaks of the raw literals
    // are dropped when it is written again.
    central_.Set("x_accs", Core::JsonCompact(Parse(accounts)));
    central_.Set("x_banners", Core::JsonCompact(Parse(x_banners)));
    UseServer(central_.Port(), FreeLoopbackPort());
    // The session's own node is 42, so invites and devices under "nid" 42 in the account data are
    // its own.
    MakeRecord(NodeIdentity("42", kHid, 5001));
    if (prepare) prepare(*record_);
    ASSERT_TRUE(Create());
    ASSERT_TRUE(Eventually([&] { return session_->IsActivated(); }))
        << "no login and activation at the stand-in";
    Settle();
  }

  // Whatever the server sent before has been handled once a ping is answered.
  void Settle(ms timeout = ms(20000)) {
    // A new tag for each ping keeps a late answer to an earlier one from being taken for this one.
    const std::string tag = "settle-" + std::to_string(++settles_);
    Json::Value ping;
    ping["cmd"] = "ping";
    ping["tag"] = tag;
    ASSERT_TRUE(central_.Send(ping));
    ASSERT_FALSE(central_.NextAnswer(tag, timeout).isNull());
  }

  // When this returns the session has handled the message, so a test can check the effect without
  // polling. Tests that call central_.Send directly have to wait for themselves.
  void Send(const std::string& json) {
    ASSERT_TRUE(central_.Send(Parse(json)));
    Settle();
  }

  // Runs the function on the session's work loop and waits until it is done, so lambdas can
  // capture locals by reference and their results can be read on the next line. A failed ASSERT
  // inside the function or in here does not end the test.
  template <class Function>
  void OnLoop(Function function) {
    ASSERT_TRUE(session_->GetWorkLoop()->PerformSync(function));
  }

  // Attaches a client to the logged-in session and waits for the end of its
  // initial status, so that later notifications are told apart from it.
  void Attach(TestClient& client) {
    // The "team" notification is taken as the last one of the initial status.
    ASSERT_TRUE(client.Attach(*session_));
    ASSERT_FALSE(client.WaitForCmd("team").isNull());
  }

  // The record the clients would get; null when the session has none.
  Json::Value NodeRecord(const std::string& nid) {
    // The flag tells an unknown node from a deleted one: in the first test node 99 gives null,
    // while node 88 gives a record whose "st" is "del".
    Json::Value record;
    bool known = false;
    OnLoop([&] { known = session_->ControlWantsNodeInfo(nid, record); });
    return known ? record : Json::Value();
  }

  std::string DeviceInvites(const std::string& devid) {
    return Core::JsonCompact(session_->GetDeviceInvites(devid));
  }

  // A device without an entry and a device with an empty set both return an empty set; `present`
  // tells them apart.
  std::set<std::string> RecordInvites(const std::string& devid, bool* present = nullptr) {
    std::lock_guard<std::mutex> lock(record_->invites_mutex);
    auto found = record_->invites.find(devid);
    if (present) *present = found != record_->invites.end();
    return found == record_->invites.end() ? std::set<std::string>() : found->second;
  }

  // The client's notifications up to a banner broadcast made now: every
  // notification queued before it has arrived with it.
  std::vector<Json::Value> ClientUpToMarker(TestClient& client) {
    // Each call uses a new banner name, so the broadcast of an earlier call cannot end this wait
    // too soon.
    const std::string marker = "m" + std::to_string(++markers_);
    // Without "diff" this is a complete list, so it replaces the banners the session held before.
    Send(R"({"cmd": "banner", "x_banners": {"banners": {")" + marker + R"(": {"valid": true}}}})");
    const Json::Value got = client.WaitFor([&](const Json::Value& m) {
      return m["cmd"] == "banner" && m["x_banners"]["banners"].isMember(marker);
    });
    EXPECT_FALSE(got.isNull());
    // The list starts at the client's first message, not at the previous marker. A caller can
    // therefore keep the size of one result as the index where the next one's new messages begin.
    return client.Got();
  }

  CentralStandIn central_;
  int settles_ = 0;
  int markers_ = 0;
};

// Each step builds on the state the one before left: the login data, a complete list that empties
// the model, a diff that brings node 77 back, and an empty e-mail. Moving a step changes what the
// later ones see.
TEST_F(SessionAccountsTest, LoginDataFeedsTheNodeModelAndTheRecord) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_EQ("u1", record_->id_user);
    EXPECT_EQ("owner@example.test", record_->email);
  }
  // The level is the "lvl" of u1, the account that "uid" names as the session's own.
  EXPECT_EQ(3, session_->GetInfo().level);
  EXPECT_EQ("peer", record_->GetCachedNodeName("77"));
  // The cached node names reached the disk.
  EXPECT_FALSE(record_->node_names_changed.load());

  const Json::Value peer = NodeRecord("77");
  ASSERT_FALSE(peer.isNull());
  EXPECT_EQ("onl", peer["st"].asString());
  // Node 77 belongs to the session's own account and carries no e-mail. Node 88 below belongs to
  // u2, and its record names that account's e-mail.
  EXPECT_FALSE(peer.isMember("email"));
  EXPECT_EQ("Disk", peer["devs"][kDisk]["info"]["name"].asString());

  // Another account's node without devices is gone for the clients.
  const Json::Value empty = NodeRecord("88");
  // The server sent node 88 as "onl"; it turns into "del" because it has no devices. Node 99 is in
  // no account, so there is no record at all.
  EXPECT_EQ("friend@example.test", empty["email"].asString());
  EXPECT_EQ("del", empty["st"].asString());
  EXPECT_TRUE(NodeRecord("99").isNull());

  // A complete list forgets everything first, even when it lists nothing.
  Send(R"({"cmd": "inf_acc", "x_accs": {"accs": {}}})");
  EXPECT_TRUE(NodeRecord("77").isNull());
  // A diff after activation is applied.
  Send(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "accs": {"u1": {"nodes": {
           "77": {"st": "onl", "name": "back"}}}}}})");
  // The complete list had removed node 77, so the name "back" can come from the diff alone.
  EXPECT_EQ("back", NodeRecord("77")["name"].asString());
  // The record is found by its e-mail: an empty one from the server is not taken.
  Send(R"({"cmd": "inf_acc", "x_accs": {"uid": "u1", "accs": {"u1": {"email": ""}}}})");
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_EQ("owner@example.test", record_->email);
  }
  EXPECT_TRUE(central_.Lines("BAD").empty());
}

TEST_F(SessionAccountsTest, BeforeActivationOnlyCompleteDataIsApplied) {
  // With this setting the session sends its login but is not activated. Login() cannot be used
  // here, because it waits for the activation.
  central_.Set("login", "none");
  UseServer(central_.Port(), FreeLoopbackPort());
  MakeRecord(NodeIdentity("42", kHid, 5001));
  ASSERT_TRUE(Create());
  ASSERT_FALSE(central_.NextMessage("login").isNull());
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));

  // The updates are called directly on the work loop, which puts them before activation for
  // certain.
  OnLoop([&] {
    session_->UpdateAccounts(Parse(R"({"diff": true, "uid": "early"})"));
    session_->UpdateBanners(Parse(R"({"diff": true, "banners": {"a": {"valid": true}}})"));
    session_->UpdateTeamInfo(Parse(R"({"diff": true, "name": "T", "m": {}})"));
  });
  // One line for each of the three refused diffs: accounts, banners and team.
  EXPECT_EQ(3u, CountLog("diff before login"));
  Json::Value banners;
  Json::Value team;
  OnLoop([&] {
    session_->ControlWantsBanners(banners);
    session_->ControlWantsTeamInfo(team);
  });
  EXPECT_EQ("{}", Core::JsonCompact(banners));
  // An untouched team still has an empty "m" object, unlike the banners, which are a plain empty
  // object. The name "T" of the refused diff is not there.
  EXPECT_EQ(R"({"m":{}})", Core::JsonCompact(team));
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_EQ("", record_->id_user);
  }

  // Complete data is taken in any state, and the clients hear of it.
  OnLoop([&] {
    session_->UpdateAccounts(Parse(R"({"uid": "early"})"));
    session_->UpdateBanners(Parse(R"({"banners": {"a": {"valid": true}}})"));
    session_->UpdateTeamInfo(Parse(R"({"name": "T", "m": {}})"));
  });
  {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    EXPECT_EQ("early", record_->id_user);
  }
  // The condition looks at the content and not just the command, so a banner message from before
  // the update does not end the wait. The team check below does the same.
  EXPECT_FALSE(client
                   .WaitFor([](const Json::Value& m) {
                     return m["cmd"] == "banner" && m["x_banners"]["banners"].isMember("a");
                   })
                   .isNull());
  EXPECT_FALSE(client
                   .WaitFor([](const Json::Value& m) {
                     return m["cmd"] == "team" && m["team"]["name"] == "T";
                   })
                   .isNull());
}

// The data has no "uid", so the id_user put into the record before login has to pick the account.
// Level 4 shows that u7 was taken; u8 with level 9 is there to make a wrong choice visible.
TEST_F(SessionAccountsTest, WithoutUidTheRecordsAccountIdFindsTheOwnAccount) {
  ASSERT_NO_FATAL_FAILURE(Login(
      R"({"accs": {"u7": {"lvl": 4, "email": "owner@example.test",
             "team": {"name": "Crew", "m": {"m1": {"email": "owner@example.test",
                                                   "nick": "boss", "st": "ok"}}}},
                     "u8": {"lvl": 9}}})",
      [](Settings::User& record) {
        std::lock_guard<std::mutex> lock(record.fields_mutex);
        record.id_user = "u7";
      }));
  EXPECT_EQ(4, session_->GetInfo().level);
  std::lock_guard<std::mutex> lock(record_->fields_mutex);
  // Member m1 has the record's e-mail, so its nick becomes the record's team_nick.
  EXPECT_EQ("boss", record_->team_nick);
  EXPECT_EQ("u7", record_->id_user);
}

TEST_F(SessionAccountsTest, TheOwnNodesNameFromTheServerIsSavedAndAnnounced) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  TestClient client;
  Attach(client);
  const std::string host = Platform::GetHostname();
  struct Case {
    std::string stored;  // the record's "nodename" before
    std::string sent;    // the own node's "name" in the account data
    std::string saved;   // the record's "nodename" after
  };
  // The rows run in this order against one record and one session, so what one row saved is still
  // stored when the next begins.
  const Case cases[] = {
      {"", host, ""},            // the host name is the name already
      {"", "desk", "desk"},      // renamed
      {"desk", "desk", "desk"},  // unchanged
      {"desk", "", "desk"},      // no name: nothing to take
      {"desk", host, host},      // the host name, taken as a name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " <- " + c.sent);
    {
      std::lock_guard<std::mutex> lock(record_->fields_mutex);
      // Changed in memory without Save(). Rows three and four expect "desk" in the stored record
      // although they change nothing, so they lean on what row two saved.
      record_->nodename = c.stored;
    }
    // The marker makes sure that notifications of earlier rows have arrived, so everything from
    // this index on belongs to this row.
    const size_t from = ClientUpToMarker(client).size();
    Send(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "uid": "u1", "accs": {"u1": {"nodes": {
             "42": {"st": "onl", "name": ")" +
         c.sent + R"("}}}}}})");
    const std::vector<Json::Value> got = ClientUpToMarker(client);
    size_t infos = 0;
    for (size_t i = from; i < got.size(); ++i)
      if (got[i]["cmd"] == "node_info") {
        ++infos;
        EXPECT_EQ(c.saved, got[i]["name"].asString());
      }
    // One node_info exactly when the name changes: "" to "desk" gives one, "desk" to "desk" gives
    // none.
    EXPECT_EQ(c.saved != c.stored ? 1u : 0u, infos);
    // What the record holds is what a restart reads.
    EXPECT_EQ(c.saved, Settings::User::GetUserInfo(record_->title, "")["nodename"].asString());
  }
}

// Invites of the account data, applied one diff after the other.
TEST_F(SessionAccountsTest, InvitesOfOwnDevicesFillTheInviteTableAndTheRecord) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  TestClient client;
  Attach(client);
  struct Step {
    const char* what;
    const char* invites;
    const char* devid;
    const char* table;               // the device's invites for the local list
    std::set<std::string> recorded;  // the record's e-mails of the device
    bool record_has_device;
  };
  // The steps add up: i1 from the first is still listed in the second, and the third deletes it by
  // sending nothing but its new "st", so its node and device must come from what the session kept.
  // Reordering them breaks the expected tables.
  const Step steps[] = {
      {"created",
       R"({"i1": {"nid": "42", "devid": "USB/A", "touid": "u2", "st": "created"}})",
       "USB/A",
       R"([{"invid":"i1","st":"created","to":"friend@example.test"}])",
       {"friend@example.test"},
       true},
      {"two invites for one e-mail: the later wins",
       R"({"i2": {"nid": "42", "devid": "USB/A", "touid": "u3", "st": "accepted"},
           "i3": {"nid": "42", "devid": "USB/A", "touid": "u3", "st": "created"}})",
       "USB/A",
       R"([{"invid":"i1","st":"created","to":"friend@example.test"},)"
       R"({"invid":"i3","st":"created","to":"third@example.test"}])",
       {"friend@example.test", "third@example.test"},
       true},
      {"deleted, only the changed member sent",
       R"({"i1": {"st": "deleted"}})",
       "USB/A",
       R"([{"invid":"i3","st":"created","to":"third@example.test"}])",
       {"third@example.test"},
       true},
      {"the last one deleted: the record keeps an empty set",
       R"({"i3": {"st": "deleted"}})",
       "USB/A",
       "[]",
       {},
       true},
      {"an unknown account's e-mail is empty",
       R"({"i5": {"nid": "42", "devid": "USB/C", "touid": "u404", "st": "created"}})",
       "USB/C",
       R"([{"invid":"i5","st":"created","to":""}])",
       {""},
       true},
      {"another node's device is the node model's alone",
       R"({"i6": {"nid": "55", "devid": "USB/B2", "touid": "u1", "st": "created"}})",
       "USB/B2",
       "[]",
       {},
       false},
      {"no node id: skipped",
       R"({"i7": {"devid": "USB/D", "touid": "u2", "st": "created"}})",
       "USB/D",
       "[]",
       {},
       false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    Send(std::string(R"({"cmd": "inf_acc", "x_accs": {"diff": true, "uid": "u1", "accs": {)") +
         R"("u1": {"invites": )" + step.invites + "}}}}");
    EXPECT_EQ(step.table, DeviceInvites(step.devid));
    bool present = false;
    EXPECT_EQ(step.recorded, RecordInvites(step.devid, &present));
    // Tells the two empty results apart: after i3 is deleted USB/A keeps an entry with an empty
    // set, while USB/B2 of node 55 has no entry.
    EXPECT_EQ(step.record_has_device, present);
  }
  // The node of another node's invite was told about.
  bool told = false;
  // Of the diffs above just the one with i6 names node 55. The whole list is searched, since the
  // notification came several steps before the marker.
  for (const auto& m : ClientUpToMarker(client))
    told |= m["cmd"] == "notify_list_devs" && m["nid"] == "55";
  EXPECT_TRUE(told);
}

TEST_F(SessionAccountsTest, TheLocalDeviceListShowsTheInvitesOfEachOwnDevice) {
  // The two sticks differ in serial and name alone, so an invite matched by anything less than the
  // whole device id would show up on both.
  const auto stick = UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const auto other = UsbDevice(0x1234, 0x5678, "S2", "Other");
  // The account data has to carry the very id the session will see, so it is taken from the device
  // and not written out.
  const std::string id = stick->GetDeviceID();
  ASSERT_NO_FATAL_FAILURE(Login(
      R"({"uid": "u1", "accs": {"u1": {"email": "owner@example.test", "invites": {
      "i1": {"nid": "42", "devid": ")" +
        id + R"(", "touid": "u2", "st": "accepted"}}},
    "u2": {"email": "friend@example.test"}}})"));
  // The devices appear after the login, so the invite is already known when its device arrives.
  session_->UpdateDevices(Keyed({stick, other}));
  std::string nid, name;
  Json::Value list;
  OnLoop([&] { ASSERT_TRUE(session_->ControlWantsLocalDevices(nid, name, list)); });
  EXPECT_EQ(R"([{"invid":"i1","st":"accepted","to":"friend@example.test"}])",
            Core::JsonCompact(list[id]["invites"]));
  // A device without invites has no "invites" member, not an empty list.
  EXPECT_FALSE(list[other->GetDeviceID()].isMember("invites"));
}

// The record remembers a@ and b@ for USB/A, and the login reports i1 for a@, so b@ alone is asked
// for again. For USB/D it remembers d@, which the login reports as deleted: that counts as
// reported, so nothing is asked and the address is dropped from the record.
TEST_F(SessionAccountsTest, RememberedInvitesTheLoginDidNotReportAreAskedForAgain) {
  ASSERT_NO_FATAL_FAILURE(Login(
      R"({"uid": "u1", "accs": {
      "u1": {"email": "owner@example.test", "invites": {
        "i1": {"nid": "42", "devid": "USB/A", "touid": "ua", "st": "created"},
        "i2": {"nid": "42", "devid": "USB/D", "touid": "ud", "st": "deleted"}}},
      "ua": {"email": "a@example.test"},
      "ud": {"email": "d@example.test"}}})",
      [](Settings::User& record) {
        std::lock_guard<std::mutex> lock(record.invites_mutex);
        record.invites["USB/A"] = {"a@example.test", "b@example.test"};
        record.invites["USB/D"] = {"d@example.test"};
      }));
  std::vector<Json::Value> asked;
  // Each line has some text before the message, so parsing starts at the first brace. Login() has
  // settled, so requests sent during the login are already here.
  for (const auto& line : central_.Lines("RECV")) {
    const Json::Value message = Parse(line.substr(line.find('{')));
    if (message["cmd"] == "invite_add") asked.push_back(message["invite3"]);
  }
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(R"({"devid":"USB/A","nid":"42","to":"b@example.test"})", Core::JsonCompact(asked[0]));
  EXPECT_EQ(std::set<std::string>{}, RecordInvites("USB/D"));
}

TEST_F(SessionAccountsTest, BannersAreKeptAndBroadcastAfterEveryUpdate) {
  ASSERT_NO_FATAL_FAILURE(
      Login(kAccounts, nullptr, R"({"banners": {"a": {"valid": true, "text": "A"}}})"));
  Json::Value kept;
  OnLoop([&] { session_->ControlWantsBanners(kept); });
  // Members are written in sorted order, so "text" comes before "valid" although the keys were
  // sent the other way round.
  EXPECT_EQ(R"({"a":{"text":"A","valid":true}})", Core::JsonCompact(kept));

  TestClient client;
  Attach(client);
  struct Case {
    const char* x_banners;
    const char* broadcast;
  };
  // The cases follow on from banner "a" of the login. The first adds "b" and removes "a" through
  // "valid": false, the second holds no object to apply, and the last is a complete list without
  // banners, which clears them.
  const Case cases[] = {
      {R"({"diff": true, "banners": {"b": {"valid": true}, "a": {"valid": false}}})",
       R"({"banners":{"b":{"valid":true}}})"},
      // Nothing changes, yet the clients hear the list again.
      {R"({"diff": true, "banners": "none"})", R"({"banners":{"b":{"valid":true}}})"},
      {R"({})", R"({"banners":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x_banners);
    // Taken before sending, so the wait below skips the broadcasts of earlier cases.
    const size_t from = client.Size();
    Send(std::string(R"({"cmd": "banner", "x_banners": )") + c.x_banners + "}");
    const Json::Value got = client.WaitForCmd("banner", from);
    EXPECT_EQ(c.broadcast, Core::JsonCompact(got["x_banners"]));
  }
}

TEST_F(SessionAccountsTest, TeamUpdatesSetTheNickAndReachTheClients) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  TestClient client;
  Attach(client);
  // The session writes the nick on its own loop, so each read takes the record's lock.
  auto nick = [&] {
    std::lock_guard<std::mutex> lock(record_->fields_mutex);
    return record_->team_nick;
  };
  // What node_info tells of the account: no team yet.
  EXPECT_EQ(R"({"id_user":"u1","subacc":false,"username":"owner@example.test"})",
            Core::JsonCompact(client.WaitForCmd("node_info")["account"]));
  // Without a member of the record's e-mail the nick stays; the team is sent.
  size_t from = client.Size();
  Send(R"({"cmd": "team", "team": {"name": "Crew", "m": {
           "m2": {"email": "friend@example.test", "nick": "pal", "st": "ok"}}}})");
  EXPECT_EQ("Crew", client.WaitForCmd("team", from)["team"]["name"].asString());
  // The nick the record had before the update.
  EXPECT_EQ("nick", nick());

  from = client.Size();
  // As a diff this adds m1 and keeps m2, and since m1 has the record's e-mail the nick changes
  // too.
  Send(R"({"cmd": "team", "team": {"diff": true, "m": {
           "m1": {"email": "owner@example.test", "nick": "boss", "st": "ok"}}}})");
  const Json::Value team = client.WaitForCmd("team", from)["team"];
  EXPECT_TRUE(team["m"].isMember("m1"));
  EXPECT_TRUE(team["m"].isMember("m2"));
  EXPECT_EQ("boss", nick());
  // Read through the stored record, which shows that the new nick was saved and not just set in
  // memory.
  EXPECT_EQ("boss", Settings::User::GetUserInfo(record_->title, "")["team_nick"].asString());
  // A client attached now gets a fresh node_info in its initial status; "subacc" was false there
  // before the account had a team.
  TestClient later;
  ASSERT_TRUE(later.Attach(*session_));
  EXPECT_TRUE(later.WaitForCmd("node_info")["account"]["subacc"].asBool());

  // Changes add up to no more members than a complete list may carry.
  Json::Value many(Json::objectValue);
  // The team already holds m1 and m2, so a full set of new members goes two past the ceiling
  // although the diff alone does not exceed it.
  for (size_t i = 0; i < ServerListLimits::kTeamMembers; ++i)
    many["x" + std::to_string(100000 + i)]["st"] = "ok";
  Json::Value diff;
  diff["cmd"] = "team";
  diff["team"]["diff"] = true;
  diff["team"]["m"] = many;
  ASSERT_TRUE(central_.Send(diff));
  Settle();
  Json::Value held;
  OnLoop([&] { session_->ControlWantsTeamInfo(held); });
  EXPECT_EQ(ServerListLimits::kTeamMembers, held["m"].size());
}

TEST_F(SessionAccountsTest, NodeRecordsAddRememberedConnectionsInvitesAndLocalPortNames) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts, [](Settings::User& record) {
    Json::Value params;
    params["info"]["name"] = "Disk";
    // These calls run before the session exists, so the remembered connections and the port name
    // are in the record when the login data arrives.
    record.AddPendingConnection(params, kDiskOtherSerial, "77", "lz4", "", false);
    params["info"]["name"] = "Camera";
    record.AddPendingConnection(params, kCamera, "77", "lz4", "", false);
    record.SetComportVirtualName("COM/ttyS0", "77", "myport");
  }));
  const Json::Value peer = NodeRecord("77");
  ASSERT_FALSE(peer.isNull());
  const Json::Value& devs = peer["devs"];
  // The disk is online under another serial: the remembered one adds nothing.
  EXPECT_FALSE(devs.isMember(kDiskOtherSerial));
  EXPECT_EQ("onl", devs[kDisk]["st"].asString());
  // The server does not list the camera, so its entry comes from the remembered connection alone:
  // it is shown as "off" with the remembered name.
  EXPECT_EQ(R"({"conn":{"st":"shared"},"info":{"name":"Camera"},"st":"off"})",
            Core::JsonCompact(devs[kCamera]));
  // The name kept in the record replaces the server's "ttyS0", which moves to "original_name".
  EXPECT_EQ("myport", devs["COM/ttyS0"]["info"]["name"].asString());
  EXPECT_EQ("ttyS0", devs["COM/ttyS0"]["info"]["com"]["original_name"].asString());

  const Json::Value friendly = NodeRecord("55");
  EXPECT_EQ("onl", friendly["st"].asString());
  // Invite i4 belongs to account u2 and names u1 in "touid"; the record shows the e-mail of u1 in
  // its place.
  EXPECT_EQ(R"([{"invid":"i4","st":"accepted","to":"owner@example.test"}])",
            Core::JsonCompact(friendly["devs"]["USB/B"]["invites"]));

  // Not activated: only what the node model knows.
  central_.Set("login", "none");
  // The login setting is changed first, so that a session which connects again after the drop is
  // not activated.
  central_.Do("drop");
  ASSERT_TRUE(Eventually([&] { return !session_->IsActivated(); }));
  const Json::Value offline = NodeRecord("77");
  EXPECT_FALSE(offline["devs"].isMember(kCamera));
}

TEST_F(SessionAccountsTest, AReportedVisibilityChangeGoesToTheServer) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  TestClient client;
  Attach(client);
  // Skips reports about the own node that have no "direct" member. A null message, when none
  // arrives in time, ends the loop as well.
  auto next_direct = [&] {
    for (;;) {
      const Json::Value message = central_.NextMessage("inf_nod");
      if (message.isNull() || message["x_node"]["node"].isMember("direct")) return message;
    }
  };
  size_t from = client.Size();
  OnLoop([&] { session_->NodesManagerUpdatedNodeVisibility("77", true, true); });
  const Json::Value report = next_direct();
  // The report is a diff that names just the node that changed, with its new value.
  EXPECT_EQ(R"({"diff":true,"node":{"direct":{"77":true}}})", Core::JsonCompact(report["x_node"]));
  EXPECT_FALSE(client
                   .WaitFor(
                       [](const Json::Value& m) {
                         return m["cmd"] == "notify_list_devs" && m["nid"] == "77";
                       },
                       from)
                   .isNull());

  // Unreported: the clients hear of the node, the server nothing.
  from = client.Size();
  OnLoop([&] { session_->NodesManagerUpdatedNodeVisibility("77", false, false); });
  EXPECT_FALSE(client
                   .WaitFor(
                       [](const Json::Value& m) {
                         return m["cmd"] == "notify_list_devs" && m["nid"] == "77";
                       },
                       from)
                   .isNull());
  // Once the ping is answered, a report sent by the call above would be on its way already, so a
  // short wait is enough to show there is none.
  Settle();
  const Json::Value none = central_.NextMessage("inf_nod", ms(200));
  // Other node reports may still arrive; just one with "direct" would be wrong.
  EXPECT_TRUE(none.isNull() || !none["x_node"]["node"].isMember("direct"));
}

TEST_F(SessionAccountsTest, ANodeComingOnlineReconnectsItsKeptDevicesOnceAfterAWhile) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  // The space after the node id keeps a longer id that begins with the same digits, such as 770,
  // from being counted.
  auto collected = [](const std::string& nid) {
    return CountLog("collecting connections related to node " + nid + " ");
  };
  // The login brought node 77 online already.
  ASSERT_TRUE(Eventually([&] { return collected("77") == 1; }));
  ServiceLog().Clear();
  // Three statuses in one go on the loop: "onl" for 77 queues a run, "off" adds no second one, and
  // "del" for 78 queues none.
  OnLoop([&] {
    session_->NodesManagerUpdatedNodeStatus("77", "onl");
    session_->NodesManagerUpdatedNodeStatus("77", "off");
    session_->NodesManagerUpdatedNodeStatus("78", "del");
  });
  // The run is delayed, so nothing may have been logged yet.
  EXPECT_EQ(0u, collected("77"));
  OnLoop([&] { session_->NodesManagerUpdatedNodeStatus("66", "onl"); });
  // Queued with the same delay after node 77's: by the time it ran, a
  // second run for 77 would have shown.
  ASSERT_TRUE(Eventually([&] { return collected("66") == 1; }));
  EXPECT_EQ(1u, collected("77"));
  EXPECT_EQ(0u, collected("78"));
}

TEST_F(SessionAccountsTest, AccountDataPastEveryCeilingLeavesTheSessionAnswering) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  // Keeps the debug lines for this mass of data out of the log while the warning counted below
  // still gets through.
  Core::Logging::SetLevel(Core::Logging::kInfo, 0);
  namespace limits = ServerListLimits;
  // Adding 100000 gives the numbers equal length, so that sorting the keys as text is the same as
  // sorting by number. The checks of which nodes were kept depend on that.
  auto id = [](const char* prefix, size_t i) { return prefix + std::to_string(100000 + i); };
  Json::Value x_accs;
  // The own account sorts before the others, so it is among the accounts kept.
  x_accs["uid"] = "0own";
  Json::Value& accs = x_accs["accs"];
  Json::Value& own = accs["0own"];
  own["email"] = "owner@example.test";
  // This loop and the ones below that use <= go one entry past their ceiling, the smallest excess
  // that has to be cut.
  for (size_t i = 0; i <= limits::kNodesPerAccount; ++i) own["nodes"][id("n", i)]["st"] = "onl";
  Json::Value& busy = own["nodes"][id("n", 0)];
  for (size_t i = 0; i <= limits::kDevicesPerNode; ++i)
    busy["devs"][id("USB/", i)] = Parse(R"({"st": "onl", "info": {"kind": "usb"}})");
  for (size_t i = 0; i <= limits::kAddressesPerNode; ++i)
    busy["addr"]["10.0.0." + std::to_string(i % 250) + ":" + std::to_string(1000 + i)] = true;
  // The invites are all for one own device and go round eight accounts: i = 8 names the account of
  // i = 0 again, so many invites share one e-mail.
  for (size_t i = 0; i <= limits::kInvites; ++i) {
    Json::Value& invite = own["invites"][id("i", i)];
    invite["nid"] = "42";
    invite["devid"] = "USB/A";
    invite["touid"] = id("a", i % 8);
    invite["st"] = "created";
  }
  for (size_t i = 0; i <= limits::kConnections; ++i)
    own["conns"][id("c", i)] = Parse(R"({"st": "deleted"})");
  for (size_t i = 0; i <= limits::kTeamMembers; ++i) own["team"]["m"][id("m", i)]["st"] = "ok";
  // Here < is enough: together with "0own" the accounts are one past the ceiling.
  for (size_t i = 0; i < limits::kAccounts; ++i) accs[id("a", i)]["email"] = id("e", i);

  Json::Value message;
  message["cmd"] = "inf_acc";
  message["x_accs"] = x_accs;
  ASSERT_TRUE(central_.Send(message));
  // A loaded machine under the sanitizers takes a while over so much data.
  Settle(ms(120000));
  // Several lists are too long, yet the whole message gives one warning.
  EXPECT_EQ(1u, CountLog("the excess is ignored"));
  Json::Value team;
  OnLoop([&] { session_->ControlWantsTeamInfo(team); });
  EXPECT_EQ(limits::kTeamMembers, team["m"].size());
  // The first nodes and devices are kept, the rest is not.
  const Json::Value busy_record = NodeRecord(id("n", 0));
  EXPECT_EQ(limits::kDevicesPerNode, busy_record["devs"].size());
  // Checks both sides of the cut: the index one below the ceiling is the last node kept, the
  // ceiling itself the first one dropped.
  EXPECT_FALSE(NodeRecord(id("n", limits::kNodesPerAccount - 1)).isNull());
  EXPECT_TRUE(NodeRecord(id("n", limits::kNodesPerAccount)).isNull());
  EXPECT_TRUE(session_->IsActivated());
  TestClient client;
  ASSERT_TRUE(client.Attach(*session_));
  // A client call that gets its answer shows that the work loop still serves requests after the
  // large message.
  EXPECT_EQ(client.Call(Parse(R"({"cmd": "get_local_list_dev", "tag": "t"})"))["err"].asString(),
            "OK");
}

// The lists outside the account data: banners, and the addresses of the
// orders that make a link. Each message past its ceiling is cut with one
// warning, and the session goes on answering its clients and the server.
TEST_F(SessionAccountsTest, BannersAndOrderAddressesPastTheirCeilingsAreCutWithOneWarningEach) {
  ASSERT_NO_FATAL_FAILURE(Login(kAccounts));
  Core::Logging::SetLevel(Core::Logging::kInfo, 0);
  TestClient client;
  Attach(client);

  Json::Value banners;
  banners["cmd"] = "banner";
  // One banner past the ceiling. Starting at 1000 keeps the names distinct and of similar length.
  for (size_t i = 0; i <= ServerListLimits::kBanners; ++i)
    banners["x_banners"]["banners"]["b" + std::to_string(1000 + i)]["valid"] = true;
  const size_t from = client.Size();
  ASSERT_TRUE(central_.Send(banners));
  // The broadcast follows the update, so waiting for it takes the place of Settle().
  const Json::Value shown = client.WaitForCmd("banner", from);
  EXPECT_EQ(ServerListLimits::kBanners, shown["x_banners"]["banners"].size());
  EXPECT_EQ(1u, CountLog("banners: the excess is ignored"));

  // Nothing listens on the addresses: every attempt is refused at once.
  const std::string closed = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  Json::Value addresses(Json::arrayValue);
  // The same closed address fills the list, one entry past the ceiling, so the cut is made by
  // number of entries.
  for (size_t i = 0; i <= ServerListLimits::kTcpAddresses; ++i) addresses.append(closed);
  const char* const orders[] = {
      R"({"cmd": "conn_tcp", "tag": "o1", "cid": "c1", "devid": "USB/B", "nid_client": "42",
          "nid_server": "55"})",
      R"({"cmd": "chan_tcp", "tag": "o2", "chid": "h1", "peer_nid": "55"})",
  };
  for (const char* text : orders) {
    SCOPED_TRACE(text);
    // Cleared for each order, so that the count of one below belongs to this order alone.
    ServiceLog().Clear();
    Json::Value order = Parse(text);
    order["tcp_addr"] = addresses;
    ASSERT_TRUE(central_.Send(order));
    // The answer is "OK" although no address can be reached: it does not depend on a connection
    // being made.
    EXPECT_EQ(central_.NextAnswer(order["tag"].asString())["err"].asString(), "OK");
    EXPECT_EQ(1u, CountLog("\"tcp_addr\" entries are tried"));
  }
  Settle();
  EXPECT_TRUE(session_->IsActivated());
  EXPECT_EQ(client.Call(Parse(R"({"cmd": "get_local_list_dev", "tag": "t"})"))["err"].asString(),
            "OK");
}

}  // namespace
}  // namespace corvane::testing
