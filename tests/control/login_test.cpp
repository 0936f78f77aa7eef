// The computer login and the account requests: the library against the
// account-server stand-in (HTTPS, signed forms, a CA that signs the
// service's request) and the control-service stand-in in the service's
// place for "request_login" and "set_certificate".
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/cv_api.h"
#include "core/json_text.h"
#include "core/platform.h"
#include "core/settings_global.h"
#include "net/ssl_context.h"
#include "net/ssl_identity.h"
#include "core/logging.h"
#include "tests/control/library_fixture.h"
#include "tests/net/connector_fixture.h"
#include "tests/net/tls_support.h"
#include "testing/proxies/proxies.h"
#include "tests/support/capture_writer.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/scoped_user.h"
#include "tests/support/temp_root.h"
#include "testing/proxies/daemon.h"
#include "testing/sock_diag/scripted_socket_diag.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;
namespace support = corvane::testing;

using support::Parse;
using support::Take;
using support::Eventually;

class Login : public support::LibraryWithService {
 protected:
  static void SetUpTestSuite() {
    corvane::SSL::Initialize();
    dir_ = new support::TempDir;
    const support::Issued authority = support::TestAuthority();
    support::Request request;
    request.subject = {{"CN", "localhost"}};
    request.dns_names = {"localhost"};
    const support::Issued server = support::Issue(authority, request);
    // The client gets the authority's certificate behind the server's own, as one chain file.
    const std::string cert = support::WriteTemp(dir_->Path().string(), "server.pem",
                                                server.certificate + authority.certificate);
    const std::string key = support::WriteTemp(dir_->Path().string(), "server.key", server.key);
    accounts_ = new support::PeerProcess(
        {PYTHON3, ACCOUNT_SERVER, "--cert", cert, "--key", key, "--salt", CORVANE_HTTPS_SALT,
         "--accounts", "--account", "me@x.org:secret", "--account-key", "K1234567:me@x.org",
         "--ca-tool", CORVANE_TEST_CA_TOOL, "--ca-dir", support::TestAuthorityDir()});
    // The server reports the port it listens on, for example "PORT 40123", and the part from index
    // 5 is kept as text for the settings. Without such a line port_ stays empty and SetUp fails
    // each test with a clear message.
    const std::string line = accounts_->WaitForLine("PORT ");
    port_ = line.size() > 5 ? line.substr(5) : "";
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) port_.pop_back();
    std::string key_pem;
    // One request is enough for the suite, since the hardware id and not the CSR tells the logins
    // apart. The private key is dropped because the tests only ever send the CSR.
    corvane::SSL::GenerateCSR(2048, "hw", "box@x.org", csr_, key_pem);
  }
  static void TearDownTestSuite() {
    // The server goes first, since its certificate and key files lie in the directory deleted
    // after it.
    delete accounts_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_FALSE(port_.empty()) << "the account server did not start";
    ASSERT_FALSE(csr_.empty());
    // The server outlives a single test, so a fault mode left by the previous one has to be
    // cleared here.
    Mode("none");
    Settings::Global::Set("server_host", "localhost");
    Settings::Global::Set("https_port", port_);
    Settings::Global::Set("gui_host", "127.0.0.1");
  }
  // The service asks for a login with a fresh hardware id.
  void RequestLogin() {
    // The counter is static, so ids run on across the tests: "hid-1", then "hid-2", with the tags
    // "rlhid-1" and "rlhid-2". A form that carries an older id can then be told from the current
    // one.
    hid_ = "hid-" + std::to_string(++hids_);
    Json::Value message = Parse(R"({"cmd":"request_login","tag":"rl","name":"box","platform":""})");
    message["tag"] = "rl" + hid_;
    message["hid"] = hid_;
    message["csr"] = csr_;
    message["server_error"] = "";
    service_.Send(message);
    // A login is refused until the library has taken in the service's request, so the helper
    // returns only after the matching event came out. The assertion ends this helper alone, not
    // the test that called it.
    ASSERT_TRUE(Eventually([&] { return Drain().find("login_required") != std::string::npos; }));
  }
  static void Mode(const std::string& mode) {
    // The mode is in force only once the server has answered, so the helper waits for that before
    // a test sends its request.
    accounts_->WriteInput("mode " + mode + "\n");
    accounts_->WaitForLine("DONE");
  }
  // Takes the pending events out of the library and returns their text, or an empty string when
  // there are none. Command results are also stored in results_, because a result can arrive while
  // a test is polling for some other event and WaitResult must still find it later.
  std::string Drain() {
    char* out = nullptr;
    if (CV_GetEvents(-1, &out) != 1) return {};
    const std::string text = Take(out);
    for (const Json::Value& event : Parse(text))
      if (Core::JsonText(event["event"]) == "command_result") results_.push_back(event);
    return text;
  }
  // Polls until a command result with this id has been seen and returns the whole event, so
  // callers pick "result", "status" or "parameters" themselves. Results drained earlier count too.
  // When the bound passes the return value is null, and the comparisons in the test then fail.
  Json::Value WaitResult(int id, std::chrono::milliseconds bound = 30s) {
    Json::Value found;
    Eventually(
        [&] {
          Drain();
          for (const Json::Value& event : results_)
            if (event["id_cmd"].asInt() == id) found = event;
          return !found.isNull();
        },
        bound);
    return found;
  }
  // The paths of the account requests, in order, until `count` came.
  std::vector<std::string> Requests(size_t count, std::vector<Json::Value>* fields = nullptr) {
    std::vector<std::string> paths;
    while (paths.size() < count) {
      const std::string line = accounts_->WaitForLine("REQUEST ");
      if (line.empty()) break;
      // In "REQUEST /nodes/add [...]" the path begins at index 8 and the next space is at 18,
      // which gives ten characters. The text behind that space is the form as JSON.
      const size_t space = line.find(' ', 8);
      paths.push_back(line.substr(8, space - 8));
      if (fields) fields->push_back(Parse(line.substr(space + 1)));
    }
    return paths;
  }

  support::TempRoot root_;
  std::string hid_;
  std::vector<Json::Value> results_;
  static int hids_;
  static support::TempDir* dir_;
  static support::PeerProcess* accounts_;
  static std::string port_;
  static std::string csr_;
};
int Login::hids_ = 0;
support::TempDir* Login::dir_ = nullptr;
support::PeerProcess* Login::accounts_ = nullptr;
std::string Login::port_;
std::string Login::csr_;

TEST_F(Login, ByEmailInstallsTheCertificateInTheService) {
  StartWithService();
  RequestLogin();
  // The call only starts the login and returns its id. The id is what ties the later command
  // result to this call.
  const int id = CV_LoginComputerAsync("me@x.org", "secret", -1);
  ASSERT_GT(id, 0);
  // A second login while one runs is refused.
  EXPECT_EQ(CV_LoginComputerAsync("me@x.org", "secret", -1), 0);
  std::vector<Json::Value> fields;
  ASSERT_EQ(Requests(1, &fields), std::vector<std::string>{"/nodes/add"});
  // Each form field arrives as a pair of name and value, so field[0] is the name. Keeping them in
  // a vector checks their order as well, not just that they are present.
  std::vector<std::string> names;
  for (const Json::Value& field : fields[0]) names.push_back(field[0].asString());
  EXPECT_EQ(names, (std::vector<std::string>{"ver", "email", "password", "platform", "name", "hid",
                                             "csr", "supported", "timestamp"}));
  // By the order checked above, index 3 is "platform" and index 5 is "hid". The hid must be the
  // one the service sent with its request.
  EXPECT_EQ(fields[0][3][1].asString(), Platform::GetSystemType());
  EXPECT_EQ(fields[0][5][1].asString(), hid_);

  // The signed certificate goes to the service before the login counts as done, so the frame is
  // read before the command result.
  const Json::Value set = service_.NextFrame("set_certificate");
  ASSERT_FALSE(set.isNull());
  EXPECT_EQ(Core::JsonText(set["email"]), "me@x.org");
  EXPECT_TRUE(corvane::SSL::ValidateIdentity(Core::JsonText(set["certificate"]), false));

  const Json::Value event = WaitResult(id);
  ASSERT_FALSE(event.isNull());
  const Json::Value& result = event["result"];
  EXPECT_EQ(Core::JsonText(result["error"]), "OK");
  EXPECT_EQ(Core::JsonText(result["user_email"]), "me@x.org");
  EXPECT_EQ(Core::JsonText(result["comp_name"]), "box");
  // These members must not reach the application through the event.
  for (const char* hidden : {"certificate", "timestamp", "level"})
    EXPECT_FALSE(result.isMember(hidden)) << hidden;
  // The event repeats the call's parameters, with the email and timeout but without the password.
  EXPECT_EQ(Core::JsonCompact(event["parameters"]),
            R"({"command":"LoginComputer","email":"me@x.org","timeout":-1})");
}

TEST_F(Login, ByTokenKeepsOnlyAHintOfTheToken) {
  StartWithService();
  RequestLogin();
  const int id = CV_LoginComputerByTokenAsync("K1234567", -1);
  ASSERT_GT(id, 0);
  std::vector<Json::Value> fields;
  ASSERT_EQ(Requests(1, &fields), std::vector<std::string>{"/nodes/addbykey"});
  std::vector<std::string> names;
  for (const Json::Value& field : fields[0]) names.push_back(field[0].asString());
  // "supported" stands in the form twice, which a map of fields would hide.
  EXPECT_EQ(names, (std::vector<std::string>{"ver", "key", "platform", "name", "hid", "csr",
                                             "supported", "supported", "timestamp"}));
  const Json::Value event = WaitResult(id);
  EXPECT_EQ(Core::JsonText(event["result"]["error"]), "OK");
  // The first four characters stay and an ellipsis, three bytes in UTF-8, replaces the rest:
  // "K1234567" becomes "K123…". The next check searches the complete event, so the token may not
  // slip out through another member either.
  EXPECT_EQ(Core::JsonText(event["parameters"]["key"]), "K123\xE2\x80\xA6");
  EXPECT_EQ(Core::JsonCompact(event).find("K1234567"), std::string::npos);
}

TEST_F(Login, NodeExistsDeletesAndAddsAgainUpToFourAdds) {
  StartWithService();
  RequestLogin();
  // With one such answer the first add finds the node present, the library deletes it, and the
  // second add succeeds: three requests.
  Mode("node_exists 1");
  int id = CV_LoginComputerAsync("me@x.org", "secret", -1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Requests(3), (std::vector<std::string>{"/nodes/add", "/nodes/delete", "/nodes/add"}));
  EXPECT_EQ(Core::JsonText(WaitResult(id)["result"]["error"]), "OK");

  RequestLogin();
  Mode("node_exists 4");
  id = CV_LoginComputerAsync("me@x.org", "secret", -1);
  ASSERT_GT(id, 0);
  // Four adds with a delete between each two make 4 + 3 = 7 requests. After the fourth refusal no
  // further delete follows and the error is handed to the caller.
  EXPECT_EQ(Requests(7), (std::vector<std::string>{"/nodes/add", "/nodes/delete", "/nodes/add",
                                                   "/nodes/delete", "/nodes/add", "/nodes/delete",
                                                   "/nodes/add"}));
  EXPECT_EQ(Core::JsonText(WaitResult(id)["result"]["error"]), "NODE_EXISTS");
}

TEST_F(Login, FailuresEndTheLoginWithTheirWord) {
  StartWithService();
  // Two hours are 7200 seconds. With this time as its argument the "foreign" mode must end in
  // "wrong_local_time", while the same mode with 0 must end in "bad_certificate".
  const std::string two_hours_off = std::to_string(std::time(nullptr) - 7200);
  struct Case {
    std::string mode;
    const char* password;
    const char* error;
    // How many account requests the login makes before it gives up. Only the closed connection is
    // tried again, four times in all; an answer that did arrive, even a bad one, ends the login at
    // once.
    size_t requests;
  } cases[] = {
      {"none", "wrong", "WRONG_PASSWORD", 1},
      {"status502", "secret", "http_status_error", 1},
      {"nojson", "secret", "http_nojson_response", 1},
      {"close", "secret", "http_connection_error", 4},
      {"foreign " + two_hours_off, "secret", "wrong_local_time", 1},
      {"foreign 0", "secret", "bad_certificate", 1},
      {"empty_cert", "secret", "bad_certificate", 1},
      {"other_key", "secret", "bad_certificate", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Every login needs a new request from the service, so each case starts with one.
    RequestLogin();
    Mode(c.mode);
    const int id = CV_LoginComputerAsync("me@x.org", c.password, -1);
    ASSERT_GT(id, 0);
    // The request lines of this case are read before its result, so the next case starts counting
    // with its own.
    EXPECT_EQ(Requests(c.requests).size(), c.requests);
    const Json::Value result = WaitResult(id)["result"];
    EXPECT_EQ(Core::JsonText(result["error"]), c.error);
    EXPECT_FALSE(result.isMember("certificate"));
    Mode("none");
  }
  // Nothing reached the service.
  EXPECT_TRUE(service_.NextFrame("set_certificate", false, 200ms).isNull());

  RequestLogin();
  Mode("node_exists 1");
  // The two modes work together: the first add is answered with an existing node, then the delete
  // is refused. The login ends there with the delete's error and does not add again.
  Mode("refuse_delete");
  const int id = CV_LoginComputerAsync("me@x.org", "secret", -1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Requests(2), (std::vector<std::string>{"/nodes/add", "/nodes/delete"}));
  EXPECT_EQ(Core::JsonText(WaitResult(id)["result"]["error"]), "PERMISSION_DENIED");
}

TEST_F(Login, ASilentServiceEndsTheLoginAsTimedOut) {
  StartWithService();
  service_.Tell("silent set_certificate");
  RequestLogin();
  // The account part succeeds, as the set_certificate frame below shows; it is the missing answer
  // to that frame that uses up the timeout of 500. The outcome then stands in the event's
  // "status", not in result["error"].
  const int id = CV_LoginComputerAsync("me@x.org", "secret", 500);
  ASSERT_GT(id, 0);
  ASSERT_FALSE(service_.NextFrame("set_certificate").isNull());
  EXPECT_EQ(Core::JsonText(WaitResult(id)["status"]), "timeout");
  // The state machine is free for the next login.
  RequestLogin();
  // Gives set_certificate an answer again, which the silent setting above had taken away; without
  // it the second login could not end in "OK".
  service_.Tell(R"(rule set_certificate {"err":"OK"})");
  const int next = CV_LoginComputerAsync("me@x.org", "secret", -1);
  ASSERT_GT(next, 0);
  EXPECT_EQ(Core::JsonText(WaitResult(next)["result"]["error"]), "OK");
}

TEST_F(Login, RefusedBeforeTheServiceAsksAndWhenItsEndBelongsToAnotherUser) {
  StartWithService();
  // The pipe is up at this point but no request_login has come, so both ways to log in return 0
  // instead of an id.
  EXPECT_EQ(CV_LoginComputerAsync("me@x.org", "secret", -1), 0);
  EXPECT_EQ(CV_LoginComputerByTokenAsync("K1234567", -1), 0);
  RequestLogin();
  // The kernel says the service's end belongs to uid 4242.
  auto owner = std::make_unique<support::ScriptedSocketDiag>();
  // The scripted answer lasts as long as the object does. While it is in place, calls that would
  // hand a secret to the service must return 0.
  owner->AnswerOwner(4242);
  EXPECT_EQ(CV_LoginComputerAsync("me@x.org", "secret", -1), 0);
  // Nor does it get a proxy password; the stored one's placeholder is fine.
  EXPECT_EQ(CV_SetProxySettingsAsync(
                R"({"proxy_auth":{"enabled":"true","proxy_user":"u","proxy_passwd":"pw"}})", -1),
            0);
  EXPECT_GT(CV_SetProxySettingsAsync(
                R"({"proxy_auth":{"enabled":"true","proxy_user":"u","proxy_passwd":"*****"}})", -1),
            0);
  owner.reset();
  // No new RequestLogin is needed: the refusal above left the service's request pending, and with
  // the real owner visible again the same login goes through.
  const int id = CV_LoginComputerAsync("me@x.org", "secret", -1);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Core::JsonText(WaitResult(id)["result"]["error"]), "OK");
}

TEST_F(Login, AccountRequestsWorkWithoutTheService) {
  // Nobody listens on this port, so no service can be reached. The library is started directly
  // because StartLibrary would wait for a pipe that never connects.
  Settings::Global::Set("gui_port", std::to_string(support::FreeLoopbackPort()));
  CV_InitLibrary();
  ASSERT_EQ(CV_EnableEvents(1), 1);
  struct Case {
    // The call is kept as a function so that each request starts inside the loop, under its own
    // trace and after the previous one has ended.
    std::function<int()> call;
    const char* path;
    const char* error;
  } cases[] = {
      {[] { return CV_ResetAllComputersAsync("me@x.org", "secret", -1); }, "/nodes/deleteall", "OK"},
      {[] { return CV_ResetAllComputersAsync("me@x.org", "bad", -1); }, "/nodes/deleteall",
       "WRONG_PASSWORD"},
      {[] { return CV_ResetAllComputersByTokenAsync("K1234567", -1); }, "/nodes/deleteallbykey", "OK"},
      {[] { return CV_ResetAllComputersByTokenAsync("nope", -1); }, "/nodes/deleteallbykey",
       "KEY_REVOKED"},
      {[] { return CV_GetServerVersionAsync(-1); }, "/version/info", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int id = c.call();
    ASSERT_GT(id, 0);
    EXPECT_EQ(Requests(1), std::vector<std::string>{c.path});
    const Json::Value result = WaitResult(id)["result"];
    EXPECT_EQ(Core::JsonText(result["error"]), c.error);
    // A wrong password or a revoked key is also answered with HTTP 200; the error word comes from
    // the reply's body.
    EXPECT_EQ(result["http_status_code"].asUInt(), 200u);
    EXPECT_FALSE(result.isMember("status"));
  }
  // When the HTTP status or the body is unusable, the result carries the status code and the
  // reply's text next to the error word, so the caller can see what the server said.
  Mode("status502");
  int id = CV_GetServerVersionAsync(-1);
  Json::Value result = WaitResult(id)["result"];
  EXPECT_EQ(Core::JsonText(result["error"]), "http_status_error");
  EXPECT_EQ(result["http_status_code"].asUInt(), 502u);
  EXPECT_NE(Core::JsonText(result["http_response"]).find("Bad Gateway"), std::string::npos);
  Mode("nojson");
  id = CV_GetServerVersionAsync(-1);
  result = WaitResult(id)["result"];
  EXPECT_EQ(Core::JsonText(result["error"]), "http_nojson_response");
  EXPECT_EQ(Core::JsonText(result["http_response"]), "hello");
}

TEST_F(Login, OnlyRootUsesTheServicesProxyCredentialsOthersTheirOwn) {
  // Adding a user and switching to it both need root, so the test is skipped elsewhere rather than
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  support::TempDir work;
  const std::string home = (work.Path() / "home").string();
  support::ScopedUser user(home);
  if (!user.Made()) GTEST_SKIP() << "useradd is not available";
  // The other user reads the main configuration, not the service's secrets.
  ::chmod(work.Path().c_str(), 0755);
  ::chmod(root_.Path().c_str(), 0755);
  support::TempDir proxy_dir;
  support::ProxyDaemon proxy;
  ASSERT_TRUE(support::StartTinyproxy(proxy, proxy_dir.Path(), "carol", "pw"));
  support::ConfigureProxy("http", proxy.port, "carol", "pw");

  Settings::Global::Set("gui_port", std::to_string(support::FreeLoopbackPort()));
  CV_InitLibrary();
  ASSERT_EQ(CV_EnableEvents(1), 1);
  // This request runs in the test's own process, as root, and gets through the proxy with the
  // configured credentials of carol.
  EXPECT_EQ(Core::JsonText(WaitResult(CV_GetServerVersionAsync(-1))["result"]["error"]), "OK");
  EXPECT_EQ(Requests(1), std::vector<std::string>{"/version/info"});

  // Runs the probe in a process of its own, since the user id has to change for the whole process.
  // HOME decides which personal settings file it finds. The probe prints the error word, which is
  // returned without its line end.
  const auto as_user = [&](const std::string& settings) {
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid", std::to_string(user.Uid()),
                                        "--regid", std::to_string(user.Gid()), "--clear-groups",
                                        "/usr/bin/env", "HOME=" + home, ACCOUNT_REQUEST_PROBE};
    if (!settings.empty()) command.push_back(settings);
    std::string output;
    EXPECT_EQ(support::RunProgram(command, &output), 0) << output;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
  };
  // The order matters, because each settings text is merged into the same file. The first case
  // must run while the user has no credentials; the later ones replace the name and password left
  // by the case before.
  struct Case {
    const char* settings;  // merged into the user's own settings file first
    const char* error;
  } cases[] = {
      {"", "http_connection_error"},  // none of its own: the proxy refuses
      {R"({"proxy_auth":{"proxy_user":"carol","proxy_passwd":"pw"}})", "OK"},
      {R"({"proxy_auth":{"proxy_user":"carol","proxy_passwd":"nope"}})", "http_connection_error"},
      {R"({"proxy_auth":{"proxy_user":"","proxy_passwd":"pw"}})", "http_connection_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    EXPECT_EQ(as_user(c.settings), c.error);
    // A request turned away by the proxy never reaches the account server, so waiting for its line
    // would only run into the time limit.
    if (std::string(c.error) == "OK") {
      EXPECT_EQ(Requests(1), std::vector<std::string>{"/version/info"});
    }
  }
}

TEST_F(Login, ASlowReplyAfterDeinitTouchesNothing) {
  StartWithService();
  RequestLogin();
  // The request's worker logs its reply and, last, the request's end.
  static support::CaptureWriter& log = *new support::CaptureWriter;  // writers are never freed
  Core::Logging::AddWriter(&log, 0);
  // The level is raised so that the lines searched for below get logged, and the old one is put
  // back at the end because the log is shared by all tests of the process.
  const int level = Core::Logging::GetLevel(0);
  Core::Logging::SetLevel(4, 0);
  Mode("slow 800");
  ASSERT_GT(CV_LoginComputerAsync("me@x.org", "secret", -1), 0);
  // The request must have reached the server before the library is ended; otherwise there would be
  // no late reply to test.
  ASSERT_EQ(Requests(1), std::vector<std::string>{"/nodes/add"});
  CV_DeinitLibrary();
  ASSERT_FALSE(accounts_->WaitForLine("ANSWERED ").empty());
  // The reply reaches a request whose controller is gone; the test ends only
  // once that worker has run to the end of the request.
  EXPECT_TRUE(Eventually([] {
    // Each poll works on its own list of lines. The search for the end of the request starts at
    // the reply, so a "destroy" line of an earlier request does not count. While the reply is
    // missing, the second search covers an empty range and the condition stays false.
    const auto lines = log.Lines();
    const auto reply = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("'/nodes/add' status") != std::string::npos;
    });
    return std::find_if(reply, lines.end(), [](const std::string& line) {
             return line.find(": destroy.") != std::string::npos;
           }) != lines.end();
  }));
  Core::Logging::SetLevel(level, 0);
}

}  // namespace
