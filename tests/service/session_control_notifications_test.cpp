/*
 * Checks what Session::Control sends its clients unasked: the run of notifications that greets a
 * new client, and the broadcasts that follow. A test fills the delegate's fields, attaches a
 * FarEnd and compares whole messages as compact JSON, whose members come sorted by name, after
 * taking out the tag. The fields have to be set before the client is added, as the greeting is
 * made from them then. Messages arrive on another thread, so a test waits for a count before it
 * indexes the inbox. That nothing was sent is shown by what comes next: a stray message would take
 * its place.
 */
#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/service/session_control_fixture.h"

namespace corvane::testing {
namespace {

Json::Value Parse(const std::string& text) {
  Json::Value out;
  // Bad JSON fails the test but doesn't stop it; the caller goes on with whatever `out` then
  // holds.
  EXPECT_TRUE(Core::ParseJson(text, out)) << text;
  return out;
}

// A notification without its tag, which is the sender's own.
std::string Untagged(Json::Value message) {
  // With position 0, rfind looks at the start only, which makes it a prefix test: "ntf-7" gives 0,
  // "c1" gives npos.
  EXPECT_EQ(message["tag"].asString().rfind("ntf-", 0), 0u) << Core::JsonCompact(message);
  message.removeMember("tag");
  return Core::JsonCompact(message);
}

using WordList = std::vector<std::string>;

// Gives every optional part of the greeting something to send, and so fixes the order of all of
// them. Four messages come in any case (service_status, node_info, banner, multiconn_bwlist); the
// node, its chat and the team add one each and the connections two, which makes 9.
TEST_F(ControlFixture, InitialStatusOfALoggedInSession) {
  delegate_.data.nodes = {"5"};
  delegate_.data.nick = "Ann";
  delegate_.data.level = 2;
  delegate_.user = AddRecord("owner@example.test", "");
  {
    // The record has a mutex for its fields. The id shows up as account.id_user; the tests below
    // that leave `user` null get an empty one there.
    std::lock_guard<std::mutex> lock(delegate_.user->fields_mutex);
    delegate_.user->id_user = "u-9";
  }
  delegate_.node_records["5"] = Parse(R"({"nid": "5", "name": "laptop", "st": "onl", "devs": {}})");
  delegate_.chats["5"] = Parse(R"({"status": "onl", "msg": [{"id": "1", "text": "hi"}]})");
  delegate_.team = Parse(R"({"name": "Ops", "m": {"3": {"nick": "Bob"}}})");
  // The second and third entries are odd on purpose. The number 12 goes out as the text "12", the
  // empty `st` leaves `status` out, "yes" is no boolean and counts as false, and the 7, being no
  // object, is skipped.
  delegate_.connections = Parse(R"([
      {"cid": "11", "nid_server": "5", "devid": "1-2", "st": "connected", "restore": true},
      {"cid": 12, "nid_server": "5", "devid": "1-3", "st": "", "restore": "yes"}, 7])");
  // Connection 12 has no stats, so its message comes without that member.
  delegate_.stats["11"] = Parse(R"({"kbytes_in": 3, "kbytes_out": 4})");
  auto client = AddClient();
  // ASSERT, because the lines below index up to got[8] and would run past the end of a shorter
  // list.
  ASSERT_TRUE(client->requests.WaitSize(9));
  const auto got = client->requests.Got();
  EXPECT_EQ(Words(*client),
            (WordList{"service_status", "node_info", "notify_list_devs", "banner", "chat_status",
                   "multiconn_bwlist", "team", "connection_status", "connection_status"}));
  EXPECT_EQ(Untagged(got[0]), R"({"cmd":"service_status","status":{"server":{"logged":true}}})");
  EXPECT_EQ(Untagged(got[1]),
            R"({"account":{"id_user":"u-9","subacc":true,"username":"owner@example.test"},"cmd":"node_info","email":"owner@example.test","level":2,"name":"desk","nick":"Ann","nid":"100","nodes":["5"],"server":"central-1"})");
  EXPECT_EQ(Untagged(got[2]),
            R"({"cmd":"notify_list_devs","devs":{},"name":"laptop","nid":"5","st":"onl"})");
  EXPECT_EQ(Untagged(got[3]), R"({"cmd":"banner","x_banners":{"banners":{}}})");
  EXPECT_EQ(Untagged(got[4]),
            R"({"cmd":"chat_status","msg":[{"id":"1","text":"hi"}],"nid":"5","status":"onl"})");
  EXPECT_EQ(Untagged(got[5]), R"({"cmd":"multiconn_bwlist","multiconn":{"allow":[],"deny":[]}})");
  EXPECT_EQ(Untagged(got[6]), R"({"cmd":"team","team":{"m":{"3":{"nick":"Bob"}},"name":"Ops"}})");
  // The record's members go out under other names: cid as id_connection, nid_server as id_comp,
  // devid as id_device, st as status and restore as auto_connect.
  EXPECT_EQ(Untagged(got[7]),
            R"({"auto_connect":true,"cmd":"connection_status","id_comp":"5","id_connection":"11","id_device":"1-2","stats":{"kbytes_in":3,"kbytes_out":4},"status":"connected"})");
  EXPECT_EQ(Untagged(got[8]),
            R"({"auto_connect":false,"cmd":"connection_status","id_comp":"5","id_connection":"12","id_device":"1-3"})");
  // Every tag is fresh.
  std::vector<std::string> tags;
  for (const auto& message : got) tags.push_back(message["tag"].asString());
  // Sorting puts equal tags side by side, so adjacent_find reaches the end only when no two are
  // the same.
  std::sort(tags.begin(), tags.end());
  EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end());
}

// The flag shortens the greeting only for a session that isn't logged in. With a login the usual
// four messages come despite the flag, and without the flag a missing login changes nothing in
// their order.
TEST_F(ControlFixture, InitialStatusWithTheUpgradeFlag) {
  struct Case {
    bool upgrade, logged;
    WordList words;
  } cases[] = {
      {true, false, {"service_status", "required_software_upgrade"}},
      {true, true, {"service_status", "node_info", "banner", "multiconn_bwlist"}},
      {false, false, {"service_status", "node_info", "banner", "multiconn_bwlist"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.upgrade) + std::to_string(c.logged));
    // Both are set before AddClient, since the greeting is made while the client is being added.
    g_upgrade_required = c.upgrade;
    delegate_.logged = c.logged;
    auto client = AddClient();
    ASSERT_TRUE(client->requests.WaitSize(c.words.size()));
    // Nothing follows: a broadcast comes right after the initial status.
    control_.BroadcastRequiredSoftwareUpgrade();
    // In the first case this waits for 3 messages: service_status, then required_software_upgrade
    // twice, from the greeting and from the broadcast. Clients of earlier cases are still attached
    // and get the broadcast too, but each case looks at its own client only.
    ASSERT_TRUE(client->requests.WaitSize(c.words.size() + 1));
    WordList expected = c.words;
    expected.push_back("required_software_upgrade");
    EXPECT_EQ(Words(*client), expected);
  }
  // No node known, no nick: neither member.
  EXPECT_EQ(Untagged(clients_.back()->requests.Got()[1]),
            R"({"account":{"id_user":"","subacc":false,"username":"owner@example.test"},"cmd":"node_info","email":"owner@example.test","level":0,"name":"desk","nid":"100","server":"central-1"})");
}

TEST_F(ControlFixture, BroadcastsReachEveryClient) {
  // This adds nothing to the greeting, as data.nodes is empty, yet BroadcastNotifyListDevs finds
  // the record by its nid.
  delegate_.node_records["5"] = Parse(R"({"nid": "5", "st": "off"})");
  delegate_.stats["11"] = Parse(R"({"kbytes_in": 1})");
  delegate_.team = Parse(R"({"m": {}})");
  auto first = AddClient();
  auto second = AddClient();
  // service_status, node_info, banner, multiconn_bwlist, team.
  const size_t initial = 5;
  ASSERT_TRUE(first->requests.WaitSize(initial));
  ASSERT_TRUE(second->requests.WaitSize(initial));
  // The cases run in order on the same two clients, so each one's message is expected right behind
  // the one before.
  struct Case {
    std::function<void()> broadcast;
    const char* expected;  // null: nothing is sent
  } cases[] = {
      {[&] { control_.BroadcastConnectionStatus("11", "5", "1-2", "", false); },
       R"({"auto_connect":false,"cmd":"connection_status","id_comp":"5","id_connection":"11","id_device":"1-2","stats":{"kbytes_in":1}})"},
      {[&] { control_.BroadcastConnectionStatus("12", "5", "1-3", "deleted", true); },
       R"({"auto_connect":true,"cmd":"connection_status","id_comp":"5","id_connection":"12","id_device":"1-3","status":"deleted"})"},
      {[&] { control_.BroadcastNotifyListDevs("5"); }, R"({"cmd":"notify_list_devs","nid":"5","st":"off"})"},
      {[&] { control_.BroadcastNotifyListDevs("6"); }, nullptr},
      {[&] { control_.BroadcastBanners(Parse(R"({"banners": {"b1": {"text": "x"}}, "diff": true})")); },
       R"({"cmd":"banner","x_banners":{"banners":{"b1":{"text":"x"}},"diff":true}})"},
      {[&] { control_.BroadcastChatStatus("5", "onl"); }, R"({"cmd":"chat_status","nid":"5","status":"onl"})"},
      {[&] { control_.BroadcastChatMessage("5", Parse(R"({"id": "2", "mine": false})")); },
       R"({"cmd":"chat_msg","msg":{"id":"2","mine":false},"nid":"5"})"},
      {[&] { control_.BroadcastChatHistory("5", "off", Parse("[]")); },
       R"({"cmd":"chat_status","msg":[],"nid":"5","status":"off"})"},
      {[&] { control_.BroadcastMulticonnBwlist(); },
       R"({"cmd":"multiconn_bwlist","multiconn":{"allow":[],"deny":[]}})"},
      {[&] { control_.BroadcastTeamInfo(); }, R"({"cmd":"team","team":{"m":{}}})"},
      {[&] { control_.BroadcastNodeInfo(); },
       R"({"account":{"id_user":"","subacc":false,"username":"owner@example.test"},"cmd":"node_info","email":"owner@example.test","level":0,"name":"desk","nid":"100","server":"central-1"})"},
      {[&] { control_.BroadcastServiceStatus(); },
       R"({"cmd":"service_status","status":{"server":{"logged":true}}})"},
  };
  size_t expected_size = initial;
  for (const auto& c : cases) {
    c.broadcast();
    // Node 6 has no record, so its broadcast sends nothing. The count stays at 8 and the banner is
    // then expected at index 8; a message sent for node 6 would stand there instead and fail that
    // comparison.
    if (!c.expected) continue;
    ++expected_size;
    for (auto* client : {first.get(), second.get()}) {
      ASSERT_TRUE(client->requests.WaitSize(expected_size)) << c.expected;
      EXPECT_EQ(Untagged(client->requests.Got()[expected_size - 1]), c.expected);
    }
  }
  // A client that leaves is dropped; the other one still gets everything.
  first->Close();
  // The closing is noticed on another thread. The log line shows that Control has dealt with it,
  // so the next broadcast meets one client only.
  ASSERT_TRUE(Eventually([] { return ServiceLog().Contains("Control connection failed with error"); }));
  control_.BroadcastChatStatus("5", "off");
  // An empty tag takes any message, and `expected_size` is the index just behind those already
  // checked.
  EXPECT_EQ(Untagged(second->requests.WaitTag("", expected_size)),
            R"({"cmd":"chat_status","nid":"5","status":"off"})");
  EXPECT_EQ(first->requests.Got().size(), expected_size);
  // The fixture's destructor calls Terminate again, so a second call has to be harmless. The
  // second client's link is still open here, and HasClients must be false all the same.
  control_.Terminate();
  EXPECT_FALSE(control_.HasClients());
}

// A client is attached off the session's loop, which may be busy: what the
// session sends it while its initial status is being made, a broadcast or
// the reply to a command it sent at once, comes after that status, never
// before it.
TEST_F(ControlFixture, WhatIsSentWhileTheInitialStatusIsMadeFollowsIt) {
  // Made by hand and not with AddClient, which would call Add on the session's loop; the hook also
  // needs the client before Add is called.
  auto client = std::make_shared<FarEnd>("early");
  clients_.push_back(client);
  // Runs inside Add, while the service status is being made, so nothing of the greeting has gone
  // out yet. It returns only when the command has reached the delegate, so both the broadcast and
  // the command fall within the making of the greeting.
  delegate_.status_hook = [&] {
    control_.BroadcastBanners(Parse(R"({"banners": {"b1": {"text": "x"}}, "diff": true})"));
    client->Send(Parse(R"({"cmd": "disconnect_all", "tag": "c1"})"));
    const auto handled = [&] {
      const auto calls = delegate_.Calls();
      return std::find(calls.begin(), calls.end(), "ControlWantsDisconnectAll") != calls.end();
    };
    EXPECT_TRUE(Eventually(handled));
  };
  // Armed last, when the hook is in place, and before the thread starts that will run it.
  delegate_.status_hook_armed = true;
  bool added = false;
  std::thread adding([&] { added = control_.Add(client->Near(), "root"); });
  // Joining makes `added` ready to read and means that the hook, which refers to locals of this
  // test, is done.
  adding.join();
  EXPECT_TRUE(added);
  EXPECT_FALSE(client->replies.WaitTag("c1").isNull());
  ASSERT_TRUE(client->requests.WaitSize(5));
  // Two banners are right: the third message belongs to the greeting, the fifth is the broadcast
  // that was held back. The `diff` member checked below tells them apart.
  EXPECT_EQ(Words(*client), (std::vector<std::string>{"service_status", "node_info", "banner",
                                                      "multiconn_bwlist", "banner"}));
  EXPECT_EQ(Untagged(client->requests.Got()[4]),
            R"({"cmd":"banner","x_banners":{"banners":{"b1":{"text":"x"}},"diff":true}})");
  // Greeted, the client gets the next one at once.
  control_.BroadcastChatStatus("5", "onl");
  EXPECT_EQ(Untagged(client->requests.WaitTag("", 5)),
            R"({"cmd":"chat_status","nid":"5","status":"onl"})");
}

TEST_F(ControlFixture, NoRecordHandedToAClientCarriesAConnectionKey) {
  // The same record is planted in all three places that hold connections: the node's devices, the
  // local devices and the connection list. `cid` and `zip` have to survive, which shows that the
  // key alone is taken out and not the whole record.
  const Json::Value conn = Parse(R"({"cid": "11", "zip": "lz4", "symmetric_key": "c2VjcmV0"})");
  delegate_.data.nodes = {"5"};
  delegate_.node_records["5"] = Parse(R"({"nid": "5", "devs": {"1-2": {"st": "onl"}}})");
  delegate_.node_records["5"]["devs"]["1-2"]["conn"] = conn;
  delegate_.devices = Parse(R"({"1-2": {"st": "onl"}})");
  delegate_.devices["1-2"]["conn"] = conn;
  delegate_.connections.append(conn);
  auto client = AddClient();
  // The reply lands in `replies`, so it doesn't count among the seven notifications awaited below.
  const Json::Value reply = client->Call(Parse(R"({"cmd": "get_local_list_dev"})"), "l");
  EXPECT_EQ(Core::JsonCompact(reply["devs"]), R"({"1-2":{"conn":{"cid":"11","zip":"lz4"},"st":"onl"}})");
  // service_status, node_info, notify_list_devs, banner, multiconn_bwlist,
  // connection_status, then the broadcast.
  control_.BroadcastNotifyListDevs("5");
  ASSERT_TRUE(client->requests.WaitSize(7));
  const Json::Value last = client->requests.Got()[6];
  EXPECT_EQ(Core::JsonCompact(last["devs"]), R"({"1-2":{"conn":{"cid":"11","zip":"lz4"},"st":"onl"}})");
  // Searching the text finds the name at any depth, in the connection_status message too, which
  // isn't compared as a whole.
  for (const auto& message : client->requests.Got())
    EXPECT_EQ(Core::JsonCompact(message).find("symmetric_key"), std::string::npos)
        << Core::JsonCompact(message);
}

// A client that never answers its notifications: only the latest 256 are
// awaited, so its answer to an older one is no longer matched.
TEST_F(ControlFixture, AnswersAreAwaitedForTheLatestNotificationsOnly) {
  delegate_.node_records["5"] = Parse(R"({"nid": "5"})");
  auto client = AddClient();
  client->Answer("");
  const size_t initial = 4;  // service_status, node_info, banner, multiconn_bwlist
  ASSERT_TRUE(client->requests.WaitSize(initial));
  // 256 + 44 = 300 broadcasts, so at least the first 44 are no longer awaited when the last one is
  // out.
  const int sent = static_cast<int>(Session::Control::kMaxWaiting) + 44;
  for (int i = 0; i < sent; ++i) control_.BroadcastNotifyListDevs("5");
  ASSERT_TRUE(client->requests.WaitSize(initial + sent));
  const auto got = client->requests.Got();
  // Index 4 is the first broadcast, right behind the greeting; the last message is the 300th.
  const Json::Value& oldest = got[initial];
  const Json::Value& newest = got.back();
  auto& far = client->Far();
  // Both answers are the same, so only the age of the notification decides whether it is logged as
  // a failure or as matching none.
  far.Response("notify_list_devs", oldest["tag"].asString(), "busy", JSON::Object("cmd", ""));
  far.Response("notify_list_devs", newest["tag"].asString(), "busy", JSON::Object("cmd", ""));
  // The older answer was sent first on the same link. Once the newer one's line is in the log, the
  // older one's is there too and needs no wait of its own.
  ASSERT_TRUE(Eventually([] { return ServiceLog().Contains("Failed to 'notify_list_devs': busy"); }));
  EXPECT_TRUE(ServiceLog().Contains("Answer '" + oldest["tag"].asString() +
                                    "' of a Control client matches no notification"));
  // The client's answers change nothing: it stays and is served.
  const Json::Value reply = client->Call(Parse(R"({"cmd": "disconnect_all"})"), "after");
  EXPECT_EQ(reply["err"].asString(), "OK");
}

}  // namespace
}  // namespace corvane::testing
