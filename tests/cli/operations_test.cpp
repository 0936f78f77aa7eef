// The account, status, device, invite and settings commands over the fake C
// API: exact output, result and the library calls each makes.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/library_fixture.h"

namespace corvane::testing {
namespace {

using Names_t = std::vector<std::string>;

constexpr const char* kOk =
    R"({"after_ms": 0, "event": {"event": "command_result", "status": "finished", "result": {"error": "OK"}}})";
// A member without its braces, so that a scenario can add more answers after it. CV_IsReady is not
// among them, which sends the commands on to read the status.
constexpr const char* kLoginRequired =
    R"("CV_GetStatus": {"result": 1, "out": "{\"pipe\":\"connected\",\"server\":\"login_required\"}"})";

// The text goes into "out" unparsed, so broken JSON such as "{" can be scripted as well.
std::string Status(const std::string& fields) {
  Json::Value answer(Json::objectValue);
  answer["result"] = 1;
  answer["out"] = fields;
  return Core::JsonCompact(answer);
}

class OperationsTest : public LibraryFixture {};

TEST_F(OperationsTest, StatusWords) {
  struct Case {
    std::string status;  // the answer of CV_GetStatus
    std::string output;
    int result;
  };
  // The pipe is judged first: when it is busy or disconnected, nothing is said about the server,
  // even if a server state is given. An unknown pipe word is reported and the rest still follows,
  // and there the absent "usb_driver" counts as a driver problem. Bad states still return 0
  // because they were read and shown; 1 is kept for an unknown user and for a status that can't be
  // read. The ESC character in the server word is printed as the four characters \x1b.
  const std::vector<Case> cases = {
      {Status(R"({"pipe":"busy","server":"connected"})"),
       "Service pipe is busy: taken by some other client.\n", 0},
      {Status(R"({"pipe":"disconnected"})"), "Service is not responding or disabled.\n", 0},
      {Status(R"({"pipe":"user_unknown","server":"disconnected"})"),
       "ERROR: the local service could not identify your user\n", 1},
      {Status(R"({"pipe":"connected","server":"connected","usb_driver":"OK"})"),
       "Computer is logged in to central server.\n", 0},
      {Status(R"({"pipe":"connected","server":"disconnected","usb_driver":"OK"})"),
       "Can't connect to central server. Check your internet connection.\n", 0},
      {Status(R"({"pipe":"connected","server":"login_required","usb_driver":"missing"})"),
       "Login required in order to connect local computer to central server.\n"
       "USB driver installation problem. Re-install the software.\n", 0},
      {Status(R"({"pipe":"connected","server":"server_upgrade_required","usb_driver":"OK"})"),
       "Software is outdated.\nPlease, upgrade your installed Corvane software to latest version "
       "in order to work with current version of Corvane server.\n", 0},
      {Status(R"({"pipe":"connected","server":"odd\u001b","usb_driver":"OK"})"),
       "Unknown status of central server: odd\\x1b\n", 0},
      {Status(R"({"pipe":"broken","server":"connected"})"),
       "Unknown pipe to service status: broken\nComputer is logged in to central server.\n"
       "USB driver installation problem. Re-install the software.\n", 0},
      {R"({"result": 0})", "ERROR: Unable to read status from library\n", 1},
      {Status("{"), "ERROR: Unable to parse status json\n", 1},
      {Status(R"(["pipe"])"), "ERROR: Unable to parse status json\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Script(R"({"CV_GetStatus": )" + c.status + "}");
    auto operations = Operations();
    EXPECT_EQ(operations.Status(), c.result);
    EXPECT_EQ(out_.Text(), c.output);
    // CallOf gives a null value for a call that was not made. Reading the status is synchronous
    // and must not register an event callback.
    EXPECT_TRUE(CallOf("CV_SetEventCallback").isNull());
  }
  // A ready library is the short way: the answer of CV_IsReady is enough, and CV_GetStatus is not
  // called.
  Script(R"({"CV_IsReady": {"result": 1}})");
  auto operations = Operations();
  EXPECT_EQ(operations.Status(), 0);
  EXPECT_EQ(out_.Text(), "Computer logged in, all drivers are OK\n");
  EXPECT_EQ(Names(), Names_t{"CV_IsReady"});
}

TEST_F(OperationsTest, LoginSendsThePasswordOnlyToTheLoginCall) {
  Script(std::string("{") + kLoginRequired +
         R"(, "CV_LoginComputerAsync": {"result": 9, "events": [)" + kOk + "]}}");
  // The quote and the backslash show that the password reaches the library as typed, without JSON
  // escapes or the line end.
  Type("s3cr\"et\\pw\n");
  auto operations = Operations();
  EXPECT_EQ(operations.Login("me@x.org"), 0);
  // The prompt is followed by a bare line end, so the typed password does not show up in the
  // output.
  EXPECT_EQ(out_.Text(), "Password: \nSuccessfully logged in.\n");
  EXPECT_EQ(CallOf("CV_LoginComputerAsync")["args"],
            ParseJsonText(R"(["me@x.org", "s3cr\"et\\pw", -1])"));
  // The other calls are searched as JSON text, where the quote and the backslash would be escaped.
  // The whole password could therefore be missed, so the search uses its plain beginning "s3cr".
  for (const Json::Value& call : fake_cv_api::Calls()) {
    if (call["call"] == "CV_LoginComputerAsync") continue;
    EXPECT_EQ(Core::JsonCompact(call).find("s3cr"), std::string::npos) << Core::JsonCompact(call);
  }
}

TEST_F(OperationsTest, LoginRefusals) {
  struct Case {
    const char* name;
    std::string status;
    std::string email;
    std::string typed;
    std::string output;
  };
  const std::string no_password = "Password: \nERROR: password should not contain spaces.\n";
  // The first three rows fail before the prompt, as the missing "Password: " in their output
  // shows. Past the prompt, an empty line, a space, a tab and the end of input all get the same
  // message.
  const std::vector<Case> cases = {
      {"logged in already", R"("CV_IsReady": {"result": 1})", "me@x.org", "pw\n",
       "ERROR: computer is logged in to central server\n"},
      {"service busy", R"("CV_GetStatus": )" + Status(R"({"pipe":"busy"})"), "me@x.org", "pw\n",
       "ERROR: local service is busy: taken by some other application\n"},
      {"e-mail with a space", kLoginRequired, "me @x.org", "pw\n",
       "ERROR: invalid email: \"me @x.org\"\n"},
      {"empty password", kLoginRequired, "me@x.org", "\n", no_password},
      {"password of two words", kLoginRequired, "me@x.org", "a b\n", no_password},
      {"password with a tab", kLoginRequired, "me@x.org", "a\tb\n", no_password},
      {"end of input", kLoginRequired, "me@x.org", "", no_password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that fail before the prompt leave their typed text unread. A rebuilt fixture gives each
    // row its own input, and since every TearDown is followed by a SetUp, the framework's final
    // TearDown still has its match.
    TearDown();
    SetUp();
    Script("{" + c.status + "}");
    Type(c.typed);
    auto operations = Operations();
    EXPECT_EQ(operations.Login(c.email), 1);
    EXPECT_EQ(out_.Text(), c.output);
    // A refused login must not reach the library, whatever the reason.
    EXPECT_TRUE(CallOf("CV_LoginComputerAsync").isNull());
  }
}

TEST_F(OperationsTest, WhoAmIAndVersion) {
  Script(R"({"CV_IsReady": {"result": 1}, "CV_GetAccountEmail": {"result": 1, "out": "me@x.org"},
             "CV_GetLibraryVersion": {"result": 1, "out": "4.1.12842"}})");
  auto operations = Operations();
  EXPECT_EQ(operations.WhoAmI(), 0);
  EXPECT_EQ(operations.Version(), 0);
  EXPECT_EQ(out_.Text(), "me@x.org\n4.1.12842\n");
  // Getters without a scripted answer count as failed, which is how both error messages are
  // brought about.
  Script(R"({"CV_IsReady": {"result": 1}})");
  auto failing = Operations();  // prints into the cleared output
  EXPECT_EQ(failing.WhoAmI(), 1);
  EXPECT_EQ(failing.Version(), 1);
  EXPECT_EQ(out_.Text(),
            "ERROR: Unable to get email from library\nERROR: Unable to get version from library\n");
  // The log holds the second pair of commands alone, so Script starts it anew. CV_IsReady appears
  // once, before the e-mail: Version goes straight to its getter and works without a login.
  EXPECT_EQ(Names(), (Names_t{"CV_IsReady", "CV_GetAccountEmail", "CV_GetLibraryVersion"}));
}

// One device "dev-0" (alias "4a") on computer 42.
std::string DeviceScenario(const std::string& record, const std::string& more) {
  // The record is stored as plain text and may be broken JSON. The second argument is one or more
  // members without a leading comma, which is added here if there are any.
  Json::Value info(Json::objectValue);
  info["result"] = 1;
  info["out"] = record;
  return R"({"CV_IsReady": {"result": 1}, "CV_GetDeviceList": {"result": 1, "out": "[\"dev-0\"]"},
             "CV_GetDeviceInfo": )" +
         Core::JsonCompact(info) + (more.empty() ? "" : ", " + more) + "}";
}

TEST_F(OperationsTest, ConnectDevice) {
  struct Case {
    const char* name;
    std::string record;
    // Empty means that no compression was chosen, and "compress" is then left out of the
    // parameters.
    std::string compression;
    // Three states: -1 leaves "reconnect" out, 0 sends "false" and 1 sends "true", both as JSON
    // strings and not as booleans.
    int reconnect;
    std::string answer;  // of CV_ConnectDeviceAsync; empty: never called
    std::string more;
    std::string output;
    // The exact JSON text expected as the third argument of the call; empty when the command must
    // stop before it.
    std::string parameters;
  };
  const auto answer = [](const std::string& event) {
    return R"({"result": 5, "events": [)" + event + "]}";
  };
  const std::string no_driver =
      R"({"after_ms": 0, "event": {"event": "command_result", "status": "finished", "result": {"error": "no_driver"}}})";
  // A device counts as connected when its record has "connect_info", even an empty object; the
  // status "shared" alone does not stop the command. After a no_driver error a second line tells
  // which side lacks the drivers. Here CV_IsReady reports this computer as fine, so the remote one
  // is named.
  const std::vector<Case> cases = {
      {"bare", R"({"status":"online"})", "", -1, answer(kOk), "", "Success\n", "{}"},
      {"options", R"({"status":"online"})", "bestsize", 0, answer(kOk), "", "Success\n",
       R"({"compress":"bestsize","reconnect":"false"})"},
      {"shared without connection", R"({"status":"shared"})", "", 1, answer(kOk), "", "Success\n",
       R"({"reconnect":"true"})"},
      {"connected already", R"({"status":"shared","connect_info":{}})", "", -1, "", "",
       "ERROR: device is already connected.\n", ""},
      {"no driver on the remote", R"({"status":"online"})", "", -1, answer(no_driver), "",
       "ERROR: command finished with error: no_driver\n"
       "Remote computer does not have virtual USB/COM drivers installed.\n",
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(DeviceScenario(c.record, c.answer.empty() ? "" : R"("CV_ConnectDeviceAsync": )" + c.answer));
    auto operations = Operations();
    EXPECT_EQ(operations.ConnectDevice("42-4a", c.compression, c.reconnect),
              c.output == "Success\n" ? 0 : 1);
    EXPECT_EQ(out_.Text(), c.output);
    const Json::Value call = CallOf("CV_ConnectDeviceAsync");
    if (c.parameters.empty()) {
      EXPECT_TRUE(call.isNull());
    } else {
      // The parameters are compared as one string, so key order and spacing matter too. The device
      // goes out under its real id "dev-0" and not under the typed alias "4a".
      Json::Value args(Json::arrayValue);
      for (const Json::Value& arg : {Json::Value("42"), Json::Value("dev-0"),
                                     Json::Value(c.parameters), Json::Value(-1)})
        args.append(arg);
      EXPECT_EQ(call["args"], args);
    }
    // Restarts the library so that a command of one row leaves nothing behind for the next. Deinit
    // has to come first, and the Init after it leaves the library usable for the code after the
    // loop.
    CV_DeinitLibrary();
    CV_InitLibrary();
  }
  // The driver line names this computer when its own drivers are missing.
  Script(R"({"CV_GetStatus": [)" +
         Status(R"({"pipe":"connected","server":"connected","usb_driver":"OK"})") + "," +
         Status(R"({"pipe":"connected","server":"connected","usb_driver":"missing"})") +
         R"(], "CV_GetDeviceList": {"result": 1, "out": "[\"dev-0\"]"},
             "CV_GetDeviceInfo": {"result": 1, "out": "{}"},
             "CV_ConnectDeviceAsync": )" + answer(no_driver) + "}");
  // CV_IsReady is not scripted, so the status is read, and its two answers are used in turn. The
  // first reports the driver as "OK" and lets the command start; the second, read after the
  // failure, says "missing", which turns the blame to the local computer.
  auto operations = Operations();
  EXPECT_EQ(operations.ConnectDevice("42-4a", "", -1), 1);
  EXPECT_EQ(out_.Text(),
            "ERROR: command finished with error: no_driver\n"
            "Local computer does not have virtual USB/COM drivers installed.\n");
}

TEST_F(OperationsTest, ChecksBeforeTheCommand) {
  struct Case {
    const char* name;
    std::string scenario;
    // Each row runs a different command, so the call is stored as a function and given a new
    // operations object by the loop.
    std::function<int(cli::LibraryOperations&)> run;
    std::string output;
    std::string started;  // the asynchronous call that must follow, or empty
  };
  // Mixed case on purpose: the rows below tell comparisons that ignore case from exact ones.
  const std::string own = R"("CV_GetAccountEmail": {"result": 1, "out": "Me@X.org"})";
  // The sender's address is spliced into JSON that itself sits inside a JSON string, so the quotes
  // around it are escaped in both raw pieces.
  const auto invite = [](const std::string& from) {
    return R"("CV_GetInviteInfo": {"result": 1, "out": "{\"from\":\")" + from + R"(\"}"})";
  };
  const std::string async_ok = R"({"result": 3, "events": [)" + std::string(kOk) + "]}";
  const std::vector<Case> cases = {
      {"change params of a device not connected", DeviceScenario(R"({"status":"shared"})", ""),
       [](auto& o) { return o.ChangeConnectionParams("42-4a", ParseJsonText(R"({"compress":"no"})")); },
       "ERROR: device is not connected.\n", ""},
      {"change params", DeviceScenario(R"({"status":"shared","connect_info":{}})",
                                       R"("CV_ChangeConnectionParametersAsync": )" + async_ok),
       [](auto& o) { return o.ChangeConnectionParams("42-4a", ParseJsonText(R"({"compress":"no"})")); },
       "Success\n", "CV_ChangeConnectionParametersAsync"},
      {"invite to oneself in other case", DeviceScenario("{}", own),
       [](auto& o) { return o.SendInvite("42-4a", "me@x.ORG"); },
       "ERROR: Unable to send invite to yourself\n", ""},
      {"invite on a locked device", DeviceScenario(R"({"locked":true})", own),
       [](auto& o) { return o.SendInvite("42-4a", "me@x.org"); }, "ERROR: device locked\n", ""},
      {"invite on a device record not JSON", DeviceScenario("{", own),
       [](auto& o) { return o.SendInvite("42-4a", "you@x.org"); },
       "ERROR: failed to parse info about device\n", ""},
      {"invite", DeviceScenario("{}", own + R"(, "CV_MakeInviteAsync": )" + async_ok),
       [](auto& o) { return o.SendInvite("42-4a", "You@x.org"); }, "Success\n",
       "CV_MakeInviteAsync"},
      {"accepting an own invite", DeviceScenario("{}", own + ", " + invite("Me@X.org")),
       [](auto& o) { return o.AcceptInvite("i1"); },
       "ERROR: can't accept invite sent to other account\n", ""},
      {"accepting an invite from the own e-mail in other case",
       DeviceScenario("{}", own + ", " + invite("me@x.org") + R"(, "CV_AcceptInviteAsync": )" + async_ok),
       [](auto& o) { return o.AcceptInvite("i1"); }, "Success\n", "CV_AcceptInviteAsync"},
      {"accepting an unknown invite", DeviceScenario("{}", own),
       [](auto& o) { return o.AcceptInvite("i1"); }, "ERROR: invite not found\n", ""},
      {"deleting an unknown invite", DeviceScenario("{}", ""),
       [](auto& o) { return o.DeleteInvite("i1"); }, "ERROR: invite not found\n", ""},
      {"lock", DeviceScenario("{}", R"("CV_LockDeviceAsync": )" + async_ok),
       [](auto& o) { return o.LockDevice("42-4a", true); }, "Success\n", "CV_LockDeviceAsync"},
      {"description refused", DeviceScenario("{}", ""),
       [](auto& o) { return o.SetDeviceDescription("42-4a", "x"); },
       "ERROR: Can't execute command.\n", "CV_SetDeviceDescriptionAsync"},
      {"forget a device that is not there", DeviceScenario("{}", ""),
       [](auto& o) { return o.ForgetConnection("42-ff"); }, "ERROR: device not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.scenario);
    auto operations = Operations();
    EXPECT_EQ(c.run(operations), c.output == "Success\n" ? 0 : 1);
    EXPECT_EQ(out_.Text(), c.output);
    const Names_t names = Names();
    // An empty log gives an empty string, as back() on an empty vector is undefined.
    const std::string last = names.empty() ? "" : names.back();
    // Commands that stop at a check may use the synchronous getters, but the last call must not be
    // one of the asynchronous ones that change something.
    if (c.started.empty()) {
      EXPECT_EQ(last.find("Async"), std::string::npos) << last;
    } else {
      EXPECT_EQ(last, c.started);
    }
    CV_DeinitLibrary();
    CV_InitLibrary();
  }
}

TEST_F(OperationsTest, ProxySettings) {
  // The line break after "out": falls between two JSON tokens, so the raw literal is still valid
  // JSON.
  Script(R"({"CV_GetProxySettings": {"result": 1, "out":
    "{\"proxy_settings\":{\"enabled\":true},\"proxy_auth\":{\"enabled\":true,\"proxy_user\":\"u\",\"proxy_passwd\":\"\"}}"}})");
  auto operations = Operations();
  EXPECT_EQ(operations.GetProxySettings(), 0);
  // The password is masked even though the stored one is empty, so the output doesn't tell whether
  // one is set. Keys come out sorted, which puts "proxy_auth" before "proxy_settings".
  EXPECT_EQ(out_.Text(),
            "{\n   \"proxy_auth\" : {\n      \"enabled\" : true,\n      \"proxy_passwd\" : "
            "\"*****\",\n      \"proxy_user\" : \"u\"\n   },\n   \"proxy_settings\" : {\n      "
            "\"enabled\" : true\n   }\n}\n");
  EXPECT_EQ(CallOf("CV_GetProxySettings")["args"], ParseJsonText("[-1]"));

  // Without "proxy_auth" the output must not gain that section or a masked password.
  Script(R"({"CV_GetProxySettings": {"result": 1, "out": "{\"proxy_settings\":{\"enabled\":false}}"}})");
  EXPECT_EQ(Operations().GetProxySettings(), 0);
  EXPECT_EQ(out_.Text(), "{\n   \"proxy_settings\" : {\n      \"enabled\" : false\n   }\n}\n");
  Script(R"({"CV_GetProxySettings": {"result": 0}})");
  EXPECT_EQ(Operations().GetProxySettings(), 1);
  EXPECT_EQ(out_.Text(), "Can't read proxy settings from library\n");
  // An array is valid JSON but not the object that is needed, and it is reported like a parse
  // error.
  Script(R"({"CV_GetProxySettings": {"result": 1, "out": "[]"}})");
  EXPECT_EQ(Operations().GetProxySettings(), 1);
  EXPECT_EQ(out_.Text(), "ERROR: Unable to parse json with proxy settings\n");
}

TEST_F(OperationsTest, SetProxySettingsReadsADashPasswordFromTheTerminal) {
  // "login_required" is enough here: the settings need the local service, not a login at the
  // central server.
  Script(R"({"CV_GetStatus": )" + Status(R"({"pipe":"connected","server":"login_required"})") +
         R"(, "CV_SetProxySettingsAsync": {"result": 2, "events": [)" + kOk + "]}}");
  Type("p\"w\n");
  auto operations = Operations();
  // A password of "-" asks for the real one at the prompt.
  const Json::Value settings = ParseJsonText(
      R"({"proxy_settings": {"enabled": true, "proxy_type": "http", "proxy_host": "h", "proxy_port": "8"},
          "proxy_auth": {"enabled": true, "proxy_user": "u", "proxy_passwd": "-"}})");
  EXPECT_EQ(operations.SetProxySettings(settings), 0);
  EXPECT_EQ(out_.Text(), "Password: \nSuccess\n");
  Json::Value sent;
  // The sent text is parsed and compared as a value, so key order doesn't matter. ASSERT stops the
  // test here, as a comparison with an unparsed value would say nothing.
  ASSERT_TRUE(Core::ParseJson(CallOf("CV_SetProxySettingsAsync")["args"][0].asString(), sent));
  // Works on a copy, because the original with its "-" is used again below. The password is the
  // one field that may differ from what was passed in.
  Json::Value expected = settings;
  expected["proxy_auth"]["proxy_passwd"] = "p\"w";
  EXPECT_EQ(sent, expected);

  // A pipe that is down stops it before the prompt.
  TearDown();
  SetUp();
  Script(R"({"CV_GetStatus": )" + Status(R"({"pipe":"disconnected"})") + "}");
  Type("pw\n");
  auto later = Operations();
  EXPECT_EQ(later.SetProxySettings(settings), 1);
  EXPECT_EQ(out_.Text(),
            "ERROR: no connection to local service. Check output of `status` command.\n");
}

TEST_F(OperationsTest, DefaultConnectParameters) {
  struct Case {
    std::string answer;
    std::string output;
    int result;
  };
  // An empty "compress" reads the same as a missing one, and a missing "reconnect" gets its own
  // text. Neither is an error; a refused call or a value that is not an object is.
  const std::vector<Case> cases = {
      {R"({"result": 1, "out": "{\"compress\":\"bestsize\",\"reconnect\":\"false\"}"})",
       "compression: bestsize\nauto reconnect: false\n", 0},
      {R"({"result": 1, "out": "{\"compress\":\"\"}"})",
       "compression: no default compression set.\nauto reconnect: no default reconnect option set.\n", 0},
      {R"({"result": 0})", "ERROR: Can't read default compression.\n", 1},
      {R"({"result": 1, "out": "[]"})", "ERROR: Can't parse default compression.\n", 1},
  };
  for (const Case& c : cases) {
    Script(R"({"CV_GetDefaultConnectParameters": )" + c.answer + "}");
    auto operations = Operations();
    EXPECT_EQ(operations.ShowDefaultConnectParameters(), c.result);
    EXPECT_EQ(out_.Text(), c.output);
  }
  // The first call gets result 1 and the second 0, so one script covers both the success and the
  // refusal.
  Script(R"({"CV_SetDefaultConnectParameters": [{"result": 1}, {"result": 0}]})");
  auto operations = Operations();
  EXPECT_EQ(operations.SetDefaultConnectParameters("no", 1), 0);
  EXPECT_EQ(operations.SetDefaultConnectParameters("", 0), 1);
  EXPECT_EQ(out_.Text(),
            "default connect parameters have been changed.\nERROR: can't set default connect "
            "parameters.\n");
  const auto calls = fake_cv_api::Calls();
  // ASSERT and not EXPECT, since the lines below index the first two calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["args"][0], R"({"compress":"no","reconnect":"true"})");
  // The empty compression is left out and not sent as "", and 0 becomes the string "false".
  EXPECT_EQ(calls[1]["args"][0], R"({"reconnect":"false"})");
}

}  // namespace
}  // namespace corvane::testing
