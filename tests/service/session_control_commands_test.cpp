/*
 * Drives the session's control commands as a client would: JSON goes in over a client link, and
 * the tests compare the reply word, the reply tag and the ordered list of operations the recording
 * delegate saw. The delegate's answers are set beforehand, so one command can be led into success,
 * refusal or a failed save. The first tests run without a server link; the later ones call
 * ServerLink() and play the server themselves, reading forwarded requests and answering under the
 * tag found in them. Delegate state and its call list outlive a single command, so the loops clear
 * the calls before each case. The last test checks what is refused after Terminate().
 */
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/settings_global.h"
#include "net/proxy_config.h"
#include "tests/service/session_control_fixture.h"
#include "tests/support/scoped_group.h"
#include "tests/support/scoped_user.h"

namespace corvane::testing {
namespace {

// A parse failure is reported with the text but does not stop the test: the caller then goes on
// with whatever `out` holds.
Json::Value Parse(const std::string& text) {
  Json::Value out;
  EXPECT_TRUE(Core::ParseJson(text, out)) << text;
  return out;
}

using Calls = std::vector<std::string>;
using Change = Session::Control::Delegate::Change;

// One command with the delegate's prepared answers and the outcome expected. Rows are filled by
// position, so the order of members is part of the table's meaning; members left out keep their
// defaults. For example, a row ending in `{...}, true, 16` sets result and comport and leaves
// change at kDone.
struct Row {
  const char* command;
  // Compared with the "err" member of the reply, letter for letter.
  const char* word;  // null: no reply at all
  // Operations in the order they must happen, each written as its name followed by its arguments;
  // an empty list means the command was settled before reaching the delegate.
  Calls calls;
  bool result = true;  // what the delegate's operations answer
  // Used by the set_comport_name rows: the delegate returns this code and the session turns it
  // into a word, 0 to "OK", 16 to "device_busy", 22 to "bad_parameter" and kNameNotSaved to
  // "error".
  int comport = 0;
  Change change = Change::kDone;  // what a kept change became while `result` holds
};

// Every command word without a server link: the delegate operation it calls
// and the reply word it gives.
TEST_F(ControlFixture, CommandTableOffline) {
  // The rows run in order on one client. The chat rows expect the tags quiet-1 and quiet-2,
  // numbered as the rows without a reply are sent, so another such row placed before them would
  // shift the numbers. The timeout rows pin both edges and the conversions: 2592000 is accepted
  // and 2592001 refused, "45" arrives as 45, and a missing timeout arrives as 0. A row with
  // "bad_parameter" and a non-empty call list is one where the delegate, not the parser, turned
  // the value down.
  const Row rows[] = {
      {R"({"cmd": "change_connection_parameters", "cid": "9"})", "not_supported", {}},
      {R"({"cmd": "change_connection_parameters", "cid": "9", "zip": "lz4"})", "OK",
       {"ControlUpdatesConnectionParameters 9 lz4"}},
      {R"({"cmd": "change_connection_parameters", "cid": "9", "zip": "fast"})", "bad_parameter",
       {"ControlUpdatesConnectionParameters 9 fast"}, false},
      // A change the account record could not keep is an error for every
      // command that stores one.
      {R"({"cmd": "change_connection_parameters", "cid": "9", "zip": "lz4"})", "error",
       {"ControlUpdatesConnectionParameters 9 lz4"}, true, 0, Change::kNotSaved},
      {R"({"cmd": "set_dev_name", "devid": "d1", "nick": "Printer"})", "error",
       {"ControlUpdatesDeviceDescription d1 Printer"}, true, 0, Change::kNotSaved},
      {R"({"cmd": "set_access_device", "devid": "d1", "st": "onl"})", "error",
       {"ControlUpdatesDeviceStatus d1 unlocked"}, true, 0, Change::kNotSaved},
      // A lock that is not kept leaves the device's connection alone.
      {R"({"cmd": "set_access_device", "devid": "d1", "st": "lok"})", "error",
       {"ControlUpdatesDeviceStatus d1 locked"}, true, 0, Change::kNotSaved},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": 30})", "error",
       {"ControlUpdatesDisconnectTimeout d1 30"}, true, 0, Change::kNotSaved},
      {R"({"cmd": "set_comport_name", "nid": "7", "devid": "COM/ttyS0", "name": "COM3"})", "error",
       {"ControlUpdatesComportVirtualName 7 COM/ttyS0 COM3"}, true,
       Session::Control::Delegate::kNameNotSaved},
      {R"({"cmd": "forget_connection", "devid": "d", "nid_server": "7"})", "error",
       {"ControlDisablesDeviceReconnect d 7"}, true, 0, Change::kNotSaved},
      {R"({"cmd": "set_dev_name", "devid": "d1", "nick": "Printer"})", "OK",
       {"ControlUpdatesDeviceDescription d1 Printer"}},
      {R"({"cmd": "set_dev_name", "devid": "d1", "nick": "Printer"})", "OK",
       {"ControlUpdatesDeviceDescription d1 Printer"}, false},
      {R"({"cmd": "set_access_device", "devid": "d1", "st": "onl"})", "OK",
       {"ControlUpdatesDeviceStatus d1 unlocked"}},
      {R"({"cmd": "set_access_device", "devid": "d1", "st": "lok"})", "OK",
       {"ControlUpdatesDeviceStatus d1 locked", "ControlClosesLocalDeviceConnection d1"}},
      // Locked already: its lock stands, so no connection may serve it.
      {R"({"cmd": "set_access_device", "devid": "d1", "st": "lok"})", "OK",
       {"ControlUpdatesDeviceStatus d1 locked", "ControlClosesLocalDeviceConnection d1"}, false},
      {R"({"cmd": "set_access_device", "devid": "d1", "st": "del"})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": 30})", "OK",
       {"ControlUpdatesDisconnectTimeout d1 30"}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": "45"})", "OK",
       {"ControlUpdatesDisconnectTimeout d1 45"}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1"})", "OK",
       {"ControlUpdatesDisconnectTimeout d1 0"}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": 2592000})", "OK",
       {"ControlUpdatesDisconnectTimeout d1 2592000"}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": 2592001})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": -1})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": 99999999999})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": [5]})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": {"s": 5}})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": "5 min"})", "bad_parameter", {}},
      {R"({"cmd": "set_disconnect_timeout", "devid": "d1", "timeout": true})", "bad_parameter", {}},
      {R"({"cmd": "set_comport_name", "nid": "100", "devid": "COM/ttyS0", "name": "COM3"})", "bad_node", {}},
      {R"({"cmd": "set_comport_name", "nid": "7", "devid": "COM/ttyS0", "name": "COM3"})", "OK",
       {"ControlUpdatesComportVirtualName 7 COM/ttyS0 COM3"}, true, 0},
      {R"({"cmd": "set_comport_name", "nid": "7", "devid": "COM/ttyS0", "name": "COM3"})", "device_busy",
       {"ControlUpdatesComportVirtualName 7 COM/ttyS0 COM3"}, true, 16},
      {R"({"cmd": "set_comport_name", "nid": "7", "devid": "COM/ttyS0", "name": ""})", "bad_parameter",
       {"ControlUpdatesComportVirtualName 7 COM/ttyS0 "}, true, 22},
      // Ids are checked before the compression word, which is checked before
      // anything goes out.
      {R"({"cmd": "connect_remote_dev", "devid": "d", "nid_server": "7", "nid_client": "", "zip": "bestspeed"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "devid": "", "nid_server": "7", "nid_client": "100", "zip": "no"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "devid": "d", "nid_server": "7", "nid_client": "100", "zip": "bestspeed"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "devid": "d", "nid_server": "7", "nid_client": "100", "zip": "no", "restore": "yes"})",
       "bad_parameter", {}},
      {R"({"cmd": "connect_remote_dev", "devid": "d", "nid_server": "7", "nid_client": "100", "zip": "zlib", "restore": true})",
       "offline", {"ControlRequestsMaster connect_remote_dev"}},
      // A device this node attaches already is not asked for again.
      {R"({"cmd": "connect_remote_dev", "devid": "attached", "nid_server": "7", "nid_client": "100", "zip": "lz4"})",
       "already_connected", {}},
      {R"({"cmd": "disconnect_remote_dev", "cid": "12"})", "OK",
       {"ControlDisconnectsDevice 12", "ControlRequestsMaster disconnect_remote_dev",
        "ControlForcesDisconnectDevice 12"}},
      {R"({"cmd": "disconnect_remote_dev", "cid": "12"})", "offline",
       {"ControlDisconnectsDevice 12", "ControlRequestsMaster disconnect_remote_dev",
        "ControlForcesDisconnectDevice 12"}, false},
      {R"({"cmd": "forget_connection", "devid": "d", "nid_server": "7"})", "OK",
       {"ControlDisablesDeviceReconnect d 7"}},
      {R"({"cmd": "forget_connection", "devid": "d", "nid_server": "7"})", "bad_parameter",
       {"ControlDisablesDeviceReconnect d 7"}, false},
      {R"({"cmd": "disconnect_all"})", "OK", {"ControlWantsDisconnectAll"}},
      {R"({"cmd": "node_set_name", "nid": "7", "name": "x"})", "offline",
       {"ControlRequestsMaster node_set_name"}},
      {R"({"cmd": "node_logout", "nid": "7"})", "offline", {"ControlRequestsMaster node_logout"}},
      {R"({"cmd": "invite_add", "invite3": {"nid": "7"}})", "offline", {"ControlRequestsMaster invite_add"}},
      {R"({"cmd": "invite_del", "invid": "3"})", "offline", {"ControlRequestsMaster invite_del"}},
      {R"({"cmd": "invite_accept", "invid": "3"})", "offline", {"ControlRequestsMaster invite_accept"}},
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": true, "type": "gopher", "host": "h", "port": "1"}})",
       "bad_parameter", {}},
      {R"({"cmd": "set_proxy_settings", "settings": {"enabled": true, "type": "http", "host": "h", "port": "999999"}})",
       "bad_parameter", {}},
      // The session's word is the answer.
      {R"({"cmd": "chat_open", "nid": "7"})", "OK",
       {"ControlWantsToChat 7"}},
      {R"({"cmd": "chat_msg", "nid": "7", "mid": "1", "text": "hi"})", nullptr,
       {R"(ControlSendsChatMessage {"cmd":"chat_msg","mid":"1","nid":"7","tag":"quiet-1","text":"hi"})"}},
      {R"({"cmd": "chat_ack", "nid": "7", "mid": "1", "status": "read"})", nullptr,
       {R"(ControlSendsChatAck {"cmd":"chat_ack","mid":"1","nid":"7","status":"read","tag":"quiet-2"})"}},
      {R"({"cmd": "set_certificate", "email": "a@b", "certificate": "x"})", nullptr, {}},
      {R"({"cmd": "frobnicate"})", nullptr, {}},
  };
  // Makes the connect_remote_dev row for the device "attached" end in "already_connected" with no
  // request to the master; the other connect rows use ids outside this set.
  delegate_.attached = {"attached"};
  auto client = AddClient();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    // All three answers are set anew for each row, since the delegate keeps them between commands
    // and a failure prepared for one row would otherwise leak into the next.
    delegate_.result = row.result;
    delegate_.comport_result = row.comport;
    delegate_.change = row.change;
    delegate_.ClearCalls();
    // Silence cannot be observed directly, so Unanswered() sends a marker after the command; a
    // reply to the command itself would show up before the marker's.
    if (!row.word) {
      EXPECT_TRUE(client->Unanswered(Parse(row.command)));
      Calls calls = delegate_.Calls();
      // The marker leaves at least one call behind. The assertion also guards pop_back(), which is
      // undefined on an empty vector.
      ASSERT_FALSE(calls.empty());
      calls.pop_back();  // the marker's own call
      EXPECT_EQ(calls, row.calls);
      continue;
    }
    // Counts only the rows that expect a reply, because the quiet ones have already left through
    // `continue`. A fresh tag per row keeps a stray reply to an earlier command from being taken
    // for this one.
    const std::string tag = "t" + std::to_string(++n);
    const Json::Value reply = client->Call(Parse(row.command), tag);
    // Ends the whole test, not just this row, so the rows after a missing reply do not run.
    ASSERT_FALSE(reply.isNull());
    EXPECT_EQ(reply["err"].asString(), row.word);
    EXPECT_EQ(reply["tag"].asString(), tag);
    EXPECT_EQ(reply["cmd"], Parse(row.command)["cmd"]);
    // With err, tag and cmd checked above, a size of three proves that the reply carries nothing
    // else.
    EXPECT_EQ(reply.size(), 3u) << Core::JsonCompact(reply);
    EXPECT_EQ(delegate_.Calls(), row.calls);
  }
}

TEST_F(ControlFixture, LocalDeviceListAndProxySettings) {
  auto client = AddClient();
  // The whole reply is compared as text, which works because object members are kept sorted by
  // key. With no devices, "devs" must still be an empty object rather than null or missing.
  Json::Value reply = client->Call(Parse(R"({"cmd": "get_local_list_dev"})"), "a");
  EXPECT_EQ(Core::JsonCompact(reply),
            R"({"cmd":"get_local_list_dev","devs":{},"err":"OK","name":"desk","nid":"100","tag":"a"})");
  // The list is taken from the delegate at the time of the command: the same client sees the new
  // device without reconnecting.
  delegate_.devices = Parse(R"({"1-2": {"st": "onl", "info": {"name": "Disk"}}})");
  reply = client->Call(Parse(R"({"cmd": "get_local_list_dev"})"), "b");
  EXPECT_EQ(Core::JsonCompact(reply["devs"]), R"({"1-2":{"info":{"name":"Disk"},"st":"onl"}})");

  // Written with one command and read back with another, so the two must agree on the stored form.
  const Json::Value set = Parse(R"({"cmd": "set_proxy_settings",
      "settings": {"enabled": true, "type": "http", "host": "127.0.0.1", "port": "3128", "dns": false},
      "auth": {"enabled": true, "user": "u", "passwd": "secret"}})");
  EXPECT_EQ(client->Call(set, "c")["err"].asString(), "OK");
  reply = client->Call(Parse(R"({"cmd": "get_proxy_settings"})"), "d");
  EXPECT_EQ(reply["err"].asString(), "OK");
  EXPECT_EQ(reply["settings"]["host"].asString(), "127.0.0.1");
  EXPECT_EQ(reply["auth"]["user"].asString(), "u");
  // Pins only that the password does not come back in clear text; what stands in its place is left
  // open.
  EXPECT_NE(reply["auth"]["passwd"].asString(), "secret");
}

// Service-wide settings are for root and the members of "admin_group" only;
// locking stays open to every user.
TEST_F(ControlFixture, ServiceWideSettingsAreForAdministrators) {
  // Two ordinary users that differ only in group membership: `member` is put into the group that
  // "admin_group" names, `other` is not. The group is declared after the users, so it is destroyed
  // before them.
  ScopedUser member({}, "m");
  ScopedUser other({}, "o");
  ASSERT_TRUE(member.Made() && other.Made());
  ScopedGroup admins({member.Name()});
  ASSERT_TRUE(admins.Made());
  ASSERT_TRUE(Settings::Global::Set("admin_group", admins.Name()));
  // Stored directly instead of through a client, so proxy settings with a login exist before the
  // first case runs.
  ASSERT_EQ(Net::SetProxySettings(Parse(R"({
      "settings": {"enabled": true, "type": "http", "host": "127.0.0.1", "port": "3128"},
      "auth": {"enabled": true, "user": "proxyuser", "passwd": "secret"}})")),
            "OK");
  // "kbd" is the device whose unlocking the cases below try; "disk" is not in this set and is used
  // for the lock that everybody may set.
  delegate_.first_sight_locked = {"kbd"};

  const std::string set = R"({"cmd": "set_proxy_settings",
      "settings": {"enabled": true, "type": "http", "host": "127.0.0.2", "port": "8080"},
      "auth": {"enabled": true, "user": "mallory", "passwd": "x"}})";
  struct Case {
    std::string user;
    bool admin;
  } cases[] = {{"root", true}, {member.Name(), true}, {other.Name(), false}};
  // The order matters: both administrators run first and store the login "mallory", so when the
  // last user reads the settings there is a real login name that must be held back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    // The user name given here is what the session judges the client by, so each case needs a
    // client of its own.
    auto client = AddClient(c.user);
    delegate_.ClearCalls();
    const char* admin_only = c.admin ? "OK" : "access_denied";
    const std::string before = Settings::Global::Get("proxy_auth", "");
    EXPECT_EQ(client->Call(Parse(set), "s")["err"].asString(), admin_only);
    // A refusal has to leave the stored login as it was, not merely answer "access_denied".
    if (!c.admin) {
      EXPECT_EQ(Settings::Global::Get("proxy_auth", ""), before);
    }
    EXPECT_EQ(client->Call(Parse(R"({"cmd": "set_access_device", "devid": "kbd", "st": "onl"})"),
                           "u")["err"].asString(),
              admin_only);
    EXPECT_EQ(client->Call(Parse(R"({"cmd": "set_access_device", "devid": "disk", "st": "lok"})"),
                           "l")["err"].asString(),
              "OK");
    // A refused unlock must not reach the delegate at all. An administrator therefore gives three
    // calls, the unlock first because it was sent first, and the other user only the two that
    // belong to locking "disk".
    Calls expected = {"ControlUpdatesDeviceStatus disk locked", "ControlClosesLocalDeviceConnection disk"};
    if (c.admin) expected.insert(expected.begin(), "ControlUpdatesDeviceStatus kbd unlocked");
    EXPECT_EQ(delegate_.Calls(), expected);
    if (!c.admin) {
      // The refusal must also leave a trace in the service log that tells whose it was.
      EXPECT_TRUE(ServiceLog().Contains(other.Name())) << "no line names the refused user";
    }

    // Where the proxy is, for everyone; who logs in to it, for administrators.
    const Json::Value got = client->Call(Parse(R"({"cmd": "get_proxy_settings"})"), "g");
    EXPECT_EQ(got["err"].asString(), "OK");
    EXPECT_FALSE(got["settings"]["host"].asString().empty());
    EXPECT_FALSE(got["settings"]["port"].asString().empty());
    // The "user" member has to be absent for a non-administrator; an empty value would fail here
    // too.
    EXPECT_EQ(got["auth"].isMember("user"), c.admin) << Core::JsonCompact(got);
    if (!c.admin) {
      // Searches the whole reply, so the name may not slip out under some other member either.
      EXPECT_EQ(Core::JsonCompact(got).find("mallory"), std::string::npos);
    }
  }
}

// With a server link: each forwarded command goes out under a tag of the
// server link, and the answer returns whole under the client's own tag.
TEST_F(ControlFixture, ForwardedCommandsKeepEachClientsTag) {
  // Needed before the first Send(): without the link these commands are answered "offline", as the
  // table above shows.
  ServerLink();
  auto first = AddClient();
  auto second = AddClient();
  // Equal tags from two clients, and one in the session's own form.
  first->Send(Parse(R"({"cmd": "node_set_name", "tag": "7", "nid": "5", "name": "a", "err": "x"})"));
  // Same tag as the first client's command. The session has to remember the client along with its
  // tag, or the two answers at the end could be swapped.
  second->Send(Parse(R"({"cmd": "invite_del", "tag": "7", "invid": "1"})"));
  second->Send(Parse(R"({"cmd": "node_logout", "tag": "master-host-1-1", "nid": "6"})"));
  auto& server = delegate_.master->requests;
  // Sends from separate clients arrive in their own time, so nothing is read until all three
  // requests are in.
  ASSERT_TRUE(server.WaitSize(3));
  // Two clients' commands reach the server in either order.
  std::map<std::string, std::string> tag_of;
  // A set, so that its size shows whether the link's tags are distinct: two equal ones would leave
  // fewer than three.
  std::set<std::string> tags;
  for (const auto& request : server.Got()) {
    // The first client put an "err" into its command. It must be dropped on the way, since "err"
    // is what marks an answer.
    EXPECT_FALSE(request.isMember("err")) << Core::JsonCompact(request);
    const std::string tag = request["tag"].asString();
    // rfind() from position 0 tests for the prefix alone.
    EXPECT_EQ(tag.rfind("master-", 0), 0u) << tag;
    // A client's tag is replaced even if it already looks like one of the session's, so a client
    // cannot choose the tag used on the server link.
    EXPECT_NE(tag, "master-host-1-1");
    tags.insert(tag);
    tag_of[request["cmd"].asString()] = tag;
    if (request["cmd"] == "node_set_name") {
      EXPECT_EQ(request["name"].asString(), "a");
    }
  }
  EXPECT_EQ(tags.size(), 3u);
  // Stops here if a command is missing, because tag_of[...] below would otherwise insert an empty
  // tag and answer under it.
  ASSERT_EQ(tag_of.size(), 3u);

  auto& far = delegate_.master->Far();
  // An acknowledgement reaches no client; the answers come back in any order.
  ASSERT_TRUE(far.Send(Parse(R"({"cmd": "invite_del", "err": "ACK", "tag": ")" + tag_of["invite_del"] + "\"}")));
  // Members the session has no knowledge of, one plain and one nested, to show that the answer is
  // passed through whole.
  JSON::Object answer("extra", "kept");
  answer["list"] = Parse("[1, 2]");
  // Sent as "ok" and expected at the client as "OK": the success word is brought to one spelling,
  // while other words such as "not_found" pass unchanged.
  far.Response("node_logout", tag_of["node_logout"], "ok", answer);
  far.Response("invite_del", tag_of["invite_del"], "not_found", JSON::Object("invid", "1"));
  far.Response("node_set_name", tag_of["node_set_name"], "OK", JSON::Object("nid", "5"));

  const Json::Value a = first->replies.WaitTag("7");
  EXPECT_EQ(Core::JsonCompact(a), R"({"cmd":"node_set_name","err":"OK","nid":"5","tag":"7"})");
  // Had the acknowledgement used up the waiting command, this final answer would have nowhere to
  // go; had it been passed on, "err" would read "ACK".
  const Json::Value b = second->replies.WaitTag("7");
  EXPECT_EQ(Core::JsonCompact(b), R"({"cmd":"invite_del","err":"not_found","invid":"1","tag":"7"})");
  const Json::Value c = second->replies.WaitTag("master-host-1-1");
  EXPECT_EQ(Core::JsonCompact(c),
            R"({"cmd":"node_logout","err":"OK","extra":"kept","list":[1,2],"tag":"master-host-1-1"})");
  // The marker's reply comes after anything sent earlier to this client, so the count on the next
  // line is not taken too soon.
  EXPECT_TRUE(first->Unanswered(Parse(R"({"cmd": "frobnicate"})")));
  EXPECT_EQ(first->replies.Got().size(), 2u);   // "7" and the marker
  EXPECT_EQ(second->replies.Got().size(), 2u);  // no acknowledgement passed on
}

// The wish to restore a connection is kept on this node and acted on only once the server has
// agreed. Success with restore set enables the reconnect with the compression word, success
// without it disables any earlier one, and a refusal leaves the stored state untouched.
TEST_F(ControlFixture, ConnectRemoteDevKeepsTheDeviceAfterTheServerConnectedIt) {
  ServerLink();
  auto client = AddClient();
  struct Case {
    bool restore;
    const char* word;
    const char* call;  // after the server's answer; null: none
  } cases[] = {
      {true, "Ok", "ControlEnablesDeviceReconnect d1 7 lz4"},
      {false, "OK", "ControlDisablesDeviceReconnect d1 7"},
      {true, "remote_device_busy", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    delegate_.ClearCalls();
    // Requests pile up across the rounds. Starting the search at the present count finds this
    // round's request; in the third round, for instance, the two earlier ones are skipped.
    const size_t from = delegate_.master->requests.Got().size();
    Json::Value command = Parse(
        R"({"cmd": "connect_remote_dev", "devid": "d1", "nid_server": "7", "nid_client": "100",
            "zip": "lz4", "keepdev": true})");
    command["restore"] = c.restore;
    const std::string tag = "c" + std::to_string(++n);
    command["tag"] = tag;
    client->Send(command);
    const Json::Value request = delegate_.master->requests.WaitTag("", from);
    ASSERT_FALSE(request.isNull());
    // The server is told false even when the client asked for true, whereas keepdev and zip go out
    // as given.
    EXPECT_EQ(request["restore"], Json::Value(false));
    EXPECT_EQ(request["keepdev"], Json::Value(true));
    EXPECT_EQ(request["zip"].asString(), "lz4");
    // Answers under the tag of the forwarded request, not the client's "c1", which the server has
    // not seen.
    delegate_.master->Far().Response("connect_remote_dev", request["tag"].asString(), c.word,
                                     JSON::Object("cid", "55"));
    const Json::Value reply = client->replies.WaitTag(tag);
    EXPECT_EQ(reply["cid"].asString(), "55");
    // "Ok" from the server must reach the client as "OK" and still count as success. A refusal
    // keeps its own word, and "cid" comes through in both cases.
    EXPECT_EQ(reply["err"].asString(), c.call ? "OK" : c.word);
    Calls expected = {"ControlRequestsMaster connect_remote_dev"};
    if (c.call) expected.push_back(c.call);
    // Read as soon as the reply is in, so the reconnect call has to be made before the client is
    // answered.
    EXPECT_EQ(delegate_.Calls(), expected);
  }
}

// A disconnect the server refuses for a connection it does not know, or whose
// answer the server link's end cuts off, ends the connection here if this
// node carries it; any other answer is passed on.
TEST_F(ControlFixture, DisconnectRemoteDevEndsHereAConnectionTheServerDoesNotKnow) {
  ServerLink();
  auto client = AddClient();
  struct Case {
    const char* server;  // the server's word
    bool carried;        // this node still carries the connection
    const char* word;    // the client's reply
    bool broken;         // ended here
  } cases[] = {
      {"OK", true, "OK", false},
      {"connection_not_found", true, "OK", true},
      {"connection_not_found", false, "connection_not_found", true},
      {"access_denied", true, "access_denied", false},
      // The server link ends while the disconnect waits.
      {JSON::kTransportIsDead, true, "OK", true},
      {JSON::kTransportIsDead, false, JSON::kTransportIsDead, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + (c.carried ? ", carried" : ", not carried"));
    delegate_.ClearCalls();
    // The delegate's operations answer with this value, and for the forced disconnect it decides
    // the reply. With "connection_not_found", true turns the reply into "OK", while false lets the
    // server's word through.
    delegate_.result = c.carried;
    const size_t from = delegate_.master->requests.Got().size();
    const std::string tag = "d" + std::to_string(++n);
    Json::Value command = Parse(R"({"cmd": "disconnect_remote_dev", "cid": "12"})");
    command["tag"] = tag;
    client->Send(command);
    const Json::Value request = delegate_.master->requests.WaitTag("", from);
    // The request must have arrived before the link is ended below; otherwise the command would
    // not yet be waiting for an answer.
    ASSERT_FALSE(request.isNull());
    // Made a std::string so that the text is compared and not two pointers.
    const bool link_ends = std::string(c.server) == JSON::kTransportIsDead;
    if (link_ends)
      delegate_.OnLoop([&] { delegate_.master->Near()->Terminate(); });
    else
      delegate_.master->Far().Response("disconnect_remote_dev", request["tag"].asString(),
                                       c.server, JSON::Object("cid", "12"));
    EXPECT_EQ(client->replies.WaitTag(tag)["err"].asString(), c.word);
    Calls expected = {"ControlDisconnectsDevice 12", "ControlRequestsMaster disconnect_remote_dev"};
    // The forced disconnect is tried even when this node turns out not to carry the connection;
    // its result is how the session finds that out.
    if (c.broken) expected.push_back("ControlForcesDisconnectDevice 12");
    EXPECT_EQ(delegate_.Calls(), expected);
    // The next case forwards a command again and needs a live link: the fifth case ends the one
    // that the sixth would use.
    if (link_ends) ServerLink();
  }
}

// The server link ends while a forwarded command waits: the client still
// gets a reply it can match, with the link's word.
TEST_F(ControlFixture, ServerLinkLostWhileForwardedCommandWaits) {
  ServerLink();
  auto client = AddClient();
  client->Send(Parse(R"({"cmd": "invite_accept", "tag": "w1", "invid": "4"})"));
  // Makes sure the command is already with the server. If the link ended earlier, the reply would
  // be "offline" instead of the link's own word.
  ASSERT_FALSE(delegate_.master->requests.WaitTag("").isNull());
  delegate_.OnLoop([&] { delegate_.master->Near()->Terminate(); });
  const Json::Value reply = client->replies.WaitTag("w1");
  // Spells the word out instead of using the constant, so a change to the text clients receive is
  // noticed here.
  EXPECT_EQ(Core::JsonCompact(reply), R"({"cmd":"invite_accept","err":"transport is dead","tag":"w1"})");
}

TEST_F(ControlFixture, NothingIsServedOnceTerminated) {
  // Held until the end of the test, so that HasClients() turning false is the work of Terminate()
  // and not of the client going away.
  auto client = AddClient();
  control_.Terminate();
  // Starts as true so that only a refusal by Add() can make it false.
  bool added = true;
  auto late = std::make_shared<FarEnd>("late");
  // Run on the loop with captures by reference; the check below relies on OnLoop() returning after
  // the lambda has run.
  delegate_.OnLoop([&] { added = control_.Add(late->Near(), "root"); });
  EXPECT_FALSE(added);
  EXPECT_FALSE(control_.HasClients());
  EXPECT_FALSE(control_.Launch(nullptr, nullptr));
}

}  // namespace
}  // namespace corvane::testing
