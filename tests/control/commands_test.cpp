// The C API's commands against the control-service stand-in: the exact
// message each sends, its record and "command_result", time-outs, late
// answers, a service restart and the refusals of the API.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/cv_api.h"
#include "control/dll_model.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"
#include "tests/control/library_fixture.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace support = corvane::testing;

using support::Parse;
using support::Take;
using support::Eventually;

// Tests that look for a log text clear this writer first; otherwise a line from the set-up or from
// an earlier table row could satisfy the search.
support::CaptureWriter& Log() { return support::CapturedLog(4); }

class Commands : public support::LibraryWithService {
 protected:
  // The order matters: settings go in before anything starts, the answer rule goes in before the
  // library can ask for it, and notifications are sent once the library has shown that it is
  // connected.
  void SetUp() override {
    Log().Clear();
    std::filesystem::remove(control::CDllModel::GetSettingsPath());
    Settings::Global::Set("gui_host", "127.0.0.1");
    StartService();
    // A failed ASSERT in a helper returns from that helper alone, so SetUp has to look for the
    // failure itself before it goes on.
    if (HasFatalFailure()) return;
    // Answers the device list request that the library makes by itself; this is where the local
    // device d1 comes from.
    service_.Tell(R"(rule get_local_list_dev {"err":"OK","nid":"100","name":"me",)"
                  R"("devs":{"d1":{"st":"onl","info":{"name":"Stick","kind":"usb"}}}})");
    StartLibrary();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(service_.NextFrame("get_proxy_settings").isNull());
    // Tells the library which node it runs on. Calls that name "local" are sent with this id, and
    // connect messages carry it as nid_client.
    service_.Send(Parse(R"({"cmd":"node_info","tag":"n1","nid":"100","name":"me","email":"me@x.org"})"));
    // The conn record ties u1 to cid 55. Disconnect and change messages carry that cid in place of
    // the computer and device the caller named.
    service_.Send(Parse(R"({"cmd":"notify_list_devs","tag":"n2","nid":"200","name":"other","st":"onl",)"
                        R"("eip":false,"devs":{"u1":{"st":"onl","conn":{"cid":"55","st":"shared",)"
                        R"("nid_server":"200","nid_client":"100"}}}})"));
    // The library takes in notifications in its own time, so the fixture polls for their effect; a
    // command sent too early could miss the ids it needs.
    ASSERT_TRUE(Eventually([] {
      char* out = nullptr;
      return CV_GetComputerInfo("local", &out) == 1 &&
             Take(out).find("\"id_comp\":\"100\"") != std::string::npos;
    }));
    // A device that is not listed cannot be disconnected, so the first call must return 0; the
    // count of 1 shows that u1 has arrived.
    ASSERT_TRUE(Eventually([] { return CV_DisconnectDeviceAsync("200", "nothing", -1) == 0 &&
                                      CV_GetDeviceList("200", nullptr) == 1; }));
    // Set-up raises events of its own; they are thrown away here so that they do not mix with the
    // test's.
    Drain();
  }

  // Takes everything queued, as -1 sets no limit. When the call gives no list the result is an
  // empty array, so callers can loop over it without a check.
  Json::Value Drain() {
    char* out = nullptr;
    if (CV_GetEvents(-1, &out) != 1) return Json::Value(Json::arrayValue);
    return Parse(Take(out));
  }
  // The command_result event of `id`; null when none comes.
  Json::Value WaitResult(int id, std::chrono::milliseconds bound = 10s) {
    Json::Value found;
    // Eventually's answer is not needed: if the bound runs out, found is still null, and the
    // callers test for that. Some tests even want it, to show that no result comes.
    Eventually(
        [&] {
          // Each poll empties the queue and drops events that do not match, the results of other
          // commands included. A test with two commands under way could therefore lose the second
          // result while it waits for the first.
          for (const Json::Value& event : Drain())
            if (Core::JsonText(event["event"]) == "command_result" && event["id_cmd"].asInt() == id)
              found = event;
          return !found.isNull();
        },
        bound);
    return found;
  }
  // The next command that reached the stand-in, without its tag; answers to
  // notifications and the library's own requests are skipped.
  Json::Value NextCommand(std::string* tag = nullptr) {
    // Reads on until a frame is a command caused by the test. Frames are consumed as they arrive,
    // so one call here matches one API call that sends.
    for (;;) {
      const std::string line = service_.WaitForLine("FRAME ");
      // No line came in time; the null value then fails the caller's comparison.
      if (line.empty()) return Json::Value();
      Json::Value frame = Parse(line.substr(6));
      // An err member marks an answer, here the library's reply to a notification, not a command.
      if (frame.isMember("err")) continue;
      const std::string cmd = Core::JsonText(frame["cmd"]);
      if (cmd == "get_local_list_dev" || cmd == "get_proxy_settings") continue;
      // The tag goes out to the caller before it is removed: a test that answers by hand must
      // quote it, while the rest of the frame can then be compared as fixed text.
      if (tag) *tag = Core::JsonText(frame["tag"]);
      frame.removeMember("tag");
      return frame;
    }
  }

};

// Runs the rows one after another in the same fixture and compares each frame as text. Keys stand
// in alphabetical order because jsoncpp keeps object members sorted, so a new key must be put in
// its sorted place.
TEST_F(Commands, EachSendsItsExactMessage) {
  // The connect rows show how options are mapped: without options zip is lz4 and restore is true,
  // COM/1 gets zip "no", and bestsize becomes zlib. The text "true" for keepdev has no effect,
  // while the boolean true sends keepdev and, with reconnect empty, leaves restore out. In other
  // rows "local" becomes node 100, and the lock value 1 becomes "lok" and 0 "onl".
  struct Case {
    const char* what;
    std::function<int()> call;
    const char* message;
  } cases[] = {
      {"connect, library defaults", [] { return CV_ConnectDeviceAsync("200", "u2", "", -1); },
       R"({"cmd":"connect_remote_dev","devid":"u2","nid_client":"100","nid_server":"200","restore":true,"zip":"lz4"})"},
      {"connect a serial port", [] { return CV_ConnectDeviceAsync("200", "COM/1", R"({"reconnect":"false"})", -1); },
       R"({"cmd":"connect_remote_dev","devid":"COM/1","nid_client":"100","nid_server":"200","restore":false,"zip":"no"})"},
      {"connect bestsize, keepdev as text",
       [] { return CV_ConnectDeviceAsync("200", "u2", R"({"compress":"bestsize","keepdev":"true"})", -1); },
       R"({"cmd":"connect_remote_dev","devid":"u2","nid_client":"100","nid_server":"200","restore":true,"zip":"zlib"})"},
      {"connect keepdev, no reconnect",
       [] { return CV_ConnectDeviceAsync("200", "u2", R"({"keepdev":true,"reconnect":"","compress":""})", -1); },
       R"({"cmd":"connect_remote_dev","devid":"u2","keepdev":true,"nid_client":"100","nid_server":"200","zip":"lz4"})"},
      {"disconnect", [] { return CV_DisconnectDeviceAsync("200", "u1", -1); },
       R"({"cid":"55","cmd":"disconnect_remote_dev"})"},
      {"change, no compress", [] { return CV_ChangeConnectionParametersAsync("200", "u1", "{}", -1); },
       R"({"cid":"55","cmd":"change_connection_parameters","zip":null})"},
      {"change to bestsize",
       [] { return CV_ChangeConnectionParametersAsync("200", "u1", R"({"compress":"bestsize"})", -1); },
       R"({"cid":"55","cmd":"change_connection_parameters","zip":"zlib"})"},
      {"forget", [] { return CV_ForgetConnectionAsync("200", "u1", -1); },
       R"({"cmd":"forget_connection","devid":"u1","nid_server":"200"})"},
      {"invite from local", [] { return CV_MakeInviteAsync("local", "d1", "a@b.c", -1); },
       R"({"cmd":"invite_add","invite3":{"devid":"d1","nid":"100","to":"a@b.c"}})"},
      {"delete invite", [] { return CV_DelInviteAsync("i1", -1); }, R"({"cmd":"invite_del","invid":"i1"})"},
      {"accept invite", [] { return CV_AcceptInviteAsync("i2", -1); }, R"({"cmd":"invite_accept","invid":"i2"})"},
      {"comport name", [] { return CV_SetComportNameAsync("200", "COM/1", "COM7", -1); },
       R"({"cmd":"set_comport_name","devid":"COM/1","name":"COM7","nid":"200"})"},
      {"rename local", [] { return CV_SetComputerNameAsync("local", "new name", -1); },
       R"({"cmd":"node_set_name","name":"new name","nid":"100"})"},
      {"log out", [] { return CV_LogoutComputerAsync("200", -1); }, R"({"cmd":"node_logout","nid":"200"})"},
      {"proxy",
       [] {
         // The texts "true" become booleans on the way, but the port stays text. The caller gives
         // no dns value; the message has dns true all the same.
         return CV_SetProxySettingsAsync(
             R"({"proxy_settings":{"enabled":"true","proxy_type":"socks5","proxy_host":"h","proxy_port":"1080"},)"
             R"("proxy_auth":{"enabled":"true","proxy_user":"u","proxy_passwd":"p"}})", -1);
       },
       R"({"auth":{"enabled":true,"passwd":"p","user":"u"},"cmd":"set_proxy_settings",)"
       R"("settings":{"dns":true,"enabled":true,"host":"h","port":"1080","type":"socks5"}})"},
      {"proxy of an unknown type",
       [] {
         // The unknown type is left out of the message instead of making the call fail. With no
         // proxy_auth at all, auth goes out disabled with an empty user and password.
         return CV_SetProxySettingsAsync(
             R"({"proxy_settings":{"enabled":"false","proxy_type":"ftp","proxy_host":"","proxy_port":""}})", -1);
       },
       R"({"auth":{"enabled":false,"passwd":"","user":""},"cmd":"set_proxy_settings",)"
       R"("settings":{"dns":true,"enabled":false,"host":"","port":""}})"},
      {"description", [] { return CV_SetDeviceDescriptionAsync("local", "d1", "desc", -1); },
       R"({"cmd":"set_dev_name","devid":"d1","nick":"desc"})"},
      {"lock", [] { return CV_LockDeviceAsync("100", "d1", 1, -1); },
       R"({"cmd":"set_access_device","devid":"d1","st":"lok"})"},
      {"unlock", [] { return CV_LockDeviceAsync("local", "d1", 0, -1); },
       R"({"cmd":"set_access_device","devid":"d1","st":"onl"})"},
      {"disconnect time-out", [] { return CV_SetDisconnectTimeoutAsync("local", "d1", 30, -1); },
       R"({"cmd":"set_disconnect_timeout","devid":"d1","timeout":30})"},
      {"chat open", [] { return CV_ChatOpenToNodeAsync("200", -1); }, R"({"cmd":"chat_open","nid":"200"})"},
      {"chat message", [] { return CV_ChatSendMessage("200", "m1", "hi"); },
       R"({"cmd":"chat_msg","mid":"m1","nid":"200","text":"hi"})"},
      {"chat ack", [] { return CV_ChatSendAck("200", "m1", "seen"); },
       R"({"cmd":"chat_ack","mid":"m1","nid":"200","status":"seen"})"},
      {"disconnect all", [] { return CV_DisconnectAllAsync(); }, R"({"cmd":"disconnect_all"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT lets the remaining rows run after a failure. A positive value is the command's id.
    EXPECT_GT(c.call(), 0);
    // One frame is read for each call, which keeps rows and frames in step; a row that sent two
    // would make the next row fail.
    EXPECT_EQ(Core::JsonCompact(NextCommand()), c.message);
  }
}

TEST_F(Commands, RecordsKeepTheirParametersAndOnlyTheRenamedAnswer) {
  // In the result err becomes error, cid id_connection, nid id_comp and invid id_invite, while
  // name and extra do not get through.
  service_.Tell(R"(rule connect_remote_dev {"err":"OK","cid":"9","nid":"200","invid":"x","name":"n","extra":1})");
  const int id = CV_ConnectDeviceAsync("200", "u2", R"({"compress":"bestsize"})", 4321);
  ASSERT_GT(id, 0);
  const Json::Value event = WaitResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(Core::JsonText(event["status"]), "finished");
  // The parameters hold the caller's word bestsize, not the zlib that is sent to the service, and
  // the time-out as it was passed.
  EXPECT_EQ(Core::JsonCompact(event["parameters"]),
            R"({"command":"ConnectDevice","compress":"bestsize","id_comp_server":"200","id_device":"u2","timeout":4321})");
  Json::Value result = event["result"];
  // The tag's value is not fixed by the test, so it asks only that there is one and removes it
  // before comparing the rest.
  EXPECT_FALSE(Core::JsonText(result["tag"]).empty());
  result.removeMember("tag");
  EXPECT_EQ(Core::JsonCompact(result),
            R"({"command":"connect_remote_dev","error":"OK","id_comp":"200","id_connection":"9","id_invite":"x"})");
  // Once its result event is out, a command no longer counts as running, so no polling is needed
  // here.
  EXPECT_EQ(CV_IsCommandRunning(id), 0);
}

// The same API call sends one of two messages, depending on the device's conn record: with a cid
// it is disconnect_remote_dev, without one forget_connection.
TEST_F(Commands, DisconnectingADeviceListedOnlyAsRememberedForgetsIt) {
  // u3 has no live connection: the service lists it as one it will connect
  // again (a connection record without an id).
  service_.Send(Parse(R"({"cmd":"notify_list_devs","tag":"n3","nid":"200","name":"other","st":"onl",)"
                      R"("eip":false,"devs":{"u1":{"st":"onl","conn":{"cid":"55","st":"shared",)"
                      R"("nid_server":"200","nid_client":"100"}},)"
                      R"("u3":{"st":"off","info":{"name":"Kept","kind":"usb"},"conn":{"st":"shared"}}}})"));
  // The count goes from 1 to 2 once the new list, which names u1 again, has been taken in.
  ASSERT_TRUE(Eventually([] { return CV_GetDeviceList("200", nullptr) == 2; }));
  const int id = CV_DisconnectDeviceAsync("200", "u3", -1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Core::JsonCompact(NextCommand()),
            R"({"cmd":"forget_connection","devid":"u3","nid_server":"200"})");
  const Json::Value event = WaitResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(Core::JsonText(event["status"]), "finished");
  EXPECT_EQ(Core::JsonText(event["result"]["error"]), "OK");
  // The record keeps the command the caller asked for, DisconnectDevice, although
  // forget_connection went to the service.
  EXPECT_EQ(Core::JsonCompact(event["parameters"]),
            R"({"command":"DisconnectDevice","id_comp_server":"200","id_device":"u3","timeout":-1})");
  // A live connection is still disconnected by its id.
  ASSERT_GT(CV_DisconnectDeviceAsync("200", "u1", -1), 0);
  EXPECT_EQ(Core::JsonCompact(NextCommand()), R"({"cid":"55","cmd":"disconnect_remote_dev"})");
}

TEST_F(Commands, AChatOpenEndsWithTheServicesAnswer) {
  // Its own time-out is two minutes: the answer, not the time-out, ends it.
  for (const char* word : {"OK", "node_offline", "node_not_found"}) {
    SCOPED_TRACE(word);
    service_.Tell(std::string(R"(rule chat_open {"err":")") + word + R"("})");
    service_.WaitForLine("DONE rule");
    const int id = CV_ChatOpenToNodeAsync("200", -1);
    ASSERT_GT(id, 0);
    const Json::Value event = WaitResult(id);
    ASSERT_FALSE(event.isNull());
    // The status says that an answer came, not that it was a good one: node_offline ends the
    // command in the same way as OK, and the word is passed on as the error.
    EXPECT_EQ(Core::JsonText(event["status"]), "finished");
    EXPECT_EQ(Core::JsonText(event["result"]["error"]), word);
    EXPECT_EQ(CV_IsCommandRunning(id), 0);
  }
}

TEST_F(Commands, ATimeOutEndsTheRecordAndALateAnswerIsIgnored) {
  service_.Tell("silent forget_connection");
  const int id = CV_ForgetConnectionAsync("200", "u1", 300);
  ASSERT_GT(id, 0);
  std::string tag;
  // The tag is kept for the late answer below, which must match this very command.
  ASSERT_EQ(Core::JsonText(NextCommand(&tag)["cmd"]), "forget_connection");
  const Json::Value event = WaitResult(id);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(Core::JsonText(event["status"]), "timeout");
  // With no answer there is nothing to report, so the result is an empty object and not an error
  // word.
  EXPECT_EQ(Core::JsonCompact(event["result"]), "{}");
  EXPECT_EQ(CV_IsCommandRunning(id), 0);
  // Apart from coming too late this is a proper answer, so a record that was still open would take
  // it and produce a result.
  service_.Send(Parse(R"({"cmd":"forget_connection","tag":")" + tag + R"(","err":"OK"})"));
  // A check that nothing comes lasts its full bound when it passes, hence 500 ms in place of the
  // default 10 s.
  EXPECT_TRUE(WaitResult(id, 500ms).isNull());
}

TEST_F(Commands, WithEventsOffAFinishedRecordIsRemoved) {
  ASSERT_EQ(CV_EnableEvents(0), 1);
  const int id = CV_DelInviteAsync("i1", -1);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(service_.NextFrame("invite_del").isNull());
  // The end cannot be seen through an event here, so the running state is polled.
  EXPECT_TRUE(Eventually([id] { return CV_IsCommandRunning(id) == 0; }));
  // Events go on again before the check, since a result that had been kept would show up now.
  ASSERT_EQ(CV_EnableEvents(1), 1);
  EXPECT_TRUE(WaitResult(id, 300ms).isNull());
}

TEST_F(Commands, AServiceRestartEndsAPendingConnectAsTimedOut) {
  // Keeps the connect pending, so that the restart finds a command that is still waiting.
  service_.Tell("silent connect_remote_dev");
  const int id = CV_ConnectDeviceAsync("200", "u2", "", -1);
  ASSERT_GT(id, 0);
  // The request must have reached the service before the stop; if not, it could be sent to the new
  // instance instead.
  ASSERT_FALSE(service_.NextFrame("connect_remote_dev").isNull());
  service_.Stop();
  // The same port is used again so that the library can find the new instance.
  ASSERT_TRUE(service_.Start({"--port", std::to_string(service_.Port())}));
  // The longer bound leaves time for the library to lose the old link and reach the new instance.
  const Json::Value event = WaitResult(id, 20s);
  ASSERT_FALSE(event.isNull());
  EXPECT_EQ(Core::JsonText(event["status"]), "timeout");
}

// Three commands whose answers change what the library itself holds: a computer's name, the proxy
// settings and the known computers. Each result is awaited before a getter is read, because the
// change comes with the answer, not with the call.
TEST_F(Commands, RenameProxyAndLogoutFollowUps) {
  // A rename answered "OK" without a name takes the name that was sent.
  int id = CV_SetComputerNameAsync("200", "renamed", -1);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitResult(id).isNull());
  char* out = nullptr;
  ASSERT_EQ(CV_GetComputerInfo("200", &out), 1);
  EXPECT_NE(Take(out).find("\"comp_name\":\"renamed\""), std::string::npos);

  // Proxy settings change what the getter gives only when the service took them.
  service_.Tell(R"(rule set_proxy_settings {"err":"bad_parameter"})");
  const std::string proxy =
      R"({"proxy_settings":{"enabled":"true","proxy_type":"http","proxy_host":"p.example","proxy_port":"3128"}})";
  id = CV_SetProxySettingsAsync(proxy.c_str(), -1);
  ASSERT_GT(id, 0);
  ASSERT_EQ(Core::JsonText(WaitResult(id)["result"]["error"]), "bad_parameter");
  // The getter still succeeds after the refusal; it just must not show the refused host.
  ASSERT_EQ(CV_GetProxySettings(&out, 1), 1);
  EXPECT_EQ(Take(out).find("p.example"), std::string::npos);
  // The new rule takes the place of the old one, so the same settings are accepted this time.
  service_.Tell(R"(rule set_proxy_settings {"err":"OK"})");
  id = CV_SetProxySettingsAsync(proxy.c_str(), -1);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitResult(id).isNull());
  ASSERT_EQ(CV_GetProxySettings(&out, 1), 1);
  EXPECT_NE(Take(out).find("p.example"), std::string::npos);

  // A logout whose list names this computer resets its data.
  id = CV_LogoutComputerAsync("a,,100", -1);
  // The list holds "a", an empty entry and 100, the local node. The empty entry does not make the
  // call fail.
  ASSERT_GT(id, 0);
  ASSERT_FALSE(WaitResult(id).isNull());
  // The value -1 says that computer 200 is no longer known; a known one gives its number of
  // devices.
  EXPECT_EQ(CV_GetDeviceList("200", nullptr), -1);
  EXPECT_EQ(CV_GetComputerInfo("100", nullptr), 0);
}

TEST_F(Commands, RefusalsAndTheirTexts) {
  // 251 letters and the four characters of "@b.c" make 255, the longest e-mail accepted; one more
  // letter gives the refused 256.
  const std::string e255 = std::string(251, 'a') + "@b.c";
  const std::string e256 = "a" + e255;
  const std::string n255(255, 'n'), n256(256, 'n');
  // A token may have 128 characters, and the refusal text for 129 names the length. 129 is also
  // too long for a password.
  const std::string t128(128, 't'), t129(129, 't'), p129(129, 'p');
  // An empty text is not treated alike everywhere: it is refused as an e-mail, a computer name, a
  // password or a token, but accepted as a description. For the comport call the id 100 counts as
  // local, the same as the word "local".
  struct Case {
    const char* what;
    std::function<int()> call;
    int expected;  // 0 refused, 1 a command id
    const char* text;  // the refusal's log text, "" when silent
  } cases[] = {
      {"empty email", [] { return CV_MakeInviteAsync("200", "u1", "", -1); }, 0, "empty email"},
      {"email 255", [&] { return CV_MakeInviteAsync("200", "u1", e255.c_str(), -1); }, 1, ""},
      {"email 256", [&] { return CV_MakeInviteAsync("200", "u1", e256.c_str(), -1); }, 0,
       "error: email is too long."},
      {"name 255", [&] { return CV_SetComputerNameAsync("200", n255.c_str(), -1); }, 1, ""},
      {"name 256", [&] { return CV_SetComputerNameAsync("200", n256.c_str(), -1); }, 0,
       "error: new computer name is too long."},
      {"empty name", [] { return CV_SetComputerNameAsync("200", "", -1); }, 0, ""},
      {"description 256", [&] { return CV_SetDeviceDescriptionAsync("local", "d1", n256.c_str(), -1); }, 0,
       "error: new device description is too long."},
      {"empty description", [] { return CV_SetDeviceDescriptionAsync("local", "d1", "", -1); }, 1, ""},
      {"remote description", [] { return CV_SetDeviceDescriptionAsync("200", "u1", "x", -1); }, 0,
       "error: attempt to change device description for non-local device"},
      {"remote lock", [] { return CV_LockDeviceAsync("200", "u1", 1, -1); }, 0,
       "error: attempt to lock/unlock device for non-local device"},
      {"remote disconnect time-out", [] { return CV_SetDisconnectTimeoutAsync("200", "u1", 5, -1); }, 0,
       "error: attempt to lock/unlock device for non-local device"},
      {"local comport", [] { return CV_SetComportNameAsync("local", "COM/1", "x", -1); }, 0,
       "error: attempt to set_comport_name for local device"},
      {"local id comport", [] { return CV_SetComportNameAsync("100", "COM/1", "x", -1); }, 0,
       "error: attempt to set_comport_name for local device"},
      {"token 129", [&] { return CV_LoginComputerByTokenAsync(t129.c_str(), -1); }, 0,
       "error: token key is too long (129)."},
      {"reset token 129", [&] { return CV_ResetAllComputersByTokenAsync(t129.c_str(), -1); }, 0,
       "error: token key is too long (129)."},
      {"password 129", [&] { return CV_LoginComputerAsync("a@b.c", p129.c_str(), -1); }, 0,
       "error: email or password is too long."},
      {"password with a space", [] { return CV_LoginComputerAsync("a@b.c", "p w", -1); }, 0, "invalid passwd"},
      {"empty password", [] { return CV_LoginComputerAsync("a@b.c", "", -1); }, 0, ""},
      {"empty token", [] { return CV_LoginComputerByTokenAsync("", -1); }, 0, ""},
      {"bad params", [] { return CV_ConnectDeviceAsync("200", "u2", "{", -1); }, 0, ""},
      {"empty proxy text", [] { return CV_SetProxySettingsAsync("", -1); }, 0, ""},
      {"no connection to disconnect", [] { return CV_DisconnectDeviceAsync("200", "u2", -1); }, 0, ""},
      {"chat to local", [] { return CV_ChatSendMessage("local", "m", "t"); }, 0, ""},
      {"empty logout", [] { return CV_LogoutComputerAsync("", -1); }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the log for each row, so that a text left by the row before cannot pass for this
    // one's.
    Log().Clear();
    const int result = c.call();
    // The table cannot know the id a call will get, so a positive one is reduced to 1 before
    // comparing.
    EXPECT_EQ(result > 0 ? 1 : 0, c.expected);
    // The bar in front ties the text to the start of a log field, so it must not merely occur
    // within a longer message.
    if (*c.text) {
      EXPECT_TRUE(Log().Contains(std::string("|") + c.text)) << c.text;
    } else if (!c.expected) {
      // A silent refusal may still leave other lines in the log, so the search is for those that
      // have "int CV_" right after a bar.
      for (const auto& line : Log().Lines())
        EXPECT_EQ(line.find("|int CV_"), std::string::npos) << line;
    }
  }
  // Token 128 passes the API's check; the login itself then needs a request
  // of the service, which has not come.
  Log().Clear();
  // The call still returns 0, so the return value cannot tell the two causes apart; the absence of
  // "too long" shows that the length was accepted.
  EXPECT_EQ(CV_LoginComputerByTokenAsync(t128.c_str(), -1), 0);
  EXPECT_FALSE(Log().Contains("too long"));
}

TEST_F(Commands, EventsWithMaxZeroTakeNothing) {
  const int id = CV_DelInviteAsync("i9", -1);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(Eventually([id] { return CV_IsCommandRunning(id) == 0; }));
  char* out = nullptr;
  // The result may be queued a moment after the command stops running, so the call is repeated
  // until it reports success.
  ASSERT_TRUE(Eventually([&] {
    if (CV_GetEvents(0, &out) != 1) return false;
    return true;
  }));
  EXPECT_EQ(Take(out), "[]\n");
  // The event is still there, which proves that the calls with 0 removed nothing.
  EXPECT_FALSE(WaitResult(id).isNull());
}

}  // namespace
