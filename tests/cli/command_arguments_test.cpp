/*
 * Checks how command lines are turned into operation calls, exit statuses and printed text. A test
 * scripts the fake API's answers, runs one command line through a fresh CCommandLineVeltrix, then
 * compares the returned status, the captured output and the calls logged by the fake API. The
 * script has to be set before the run, because the answers and the call log belong to the fake API
 * rather than to the fixture.
 */
#include <gtest/gtest.h>

#include "cli/command_line_veltrix.h"
#include "core/json_text.h"
#include "tests/cli/memory_output.h"
#include "tests/cli/recording_operations.h"
#include "tests/cli/wrong_use_cases.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::cli {
namespace {

// Brackets keep argument boundaries visible in a failure trace: scn, local, "My PC" become " [scn]
// [local] [My PC]", and an empty argument still shows as [].
std::string Join(const std::deque<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += " [" + argument + "]";
  return text;
}

class CommandArgumentsTest : public ::testing::Test {
 protected:
  // Starts each test from an empty scenario, so answers scripted by an earlier test don't carry
  // over.
  void SetUp() override { Script(Json::Value(Json::objectValue)); }
  void Script(const Json::Value& scenario) { testing::fake_cv_api::SetScenario(scenario); }

  // Takes the list by value: the parser gets a modifiable copy, and the caller's case stays
  // intact. Clearing the output first means out_ holds the text of this run alone, even when a
  // test loops over many cases.
  int Run(std::deque<std::string> arguments) {
    out_.Clear();
    CCommandLineVeltrix commands(operations_, out_.File());
    return commands.Run(arguments);
  }
  // Produces the expected help text through PrintCommandHelp itself, so the tests check which
  // block is printed, not its wording. It writes to a buffer of its own because out_ still holds
  // the output being compared.
  std::string HelpBlock(const std::string& command) {
    testing::MemoryOutput out;
    CCommandLineVeltrix commands(operations_, out.File());
    commands.PrintCommandHelp(command);
    return out.Text();
  }

  testing::RecordingOperations operations_;
  testing::MemoryOutput out_;
};

// Wrong use: the message, the help block (not for the listings), status 1,
// and nothing reaches an operation.
TEST_F(CommandArgumentsTest, WrongUse) {
  for (const testing::WrongUseCase& c : testing::WrongUseCases()) {
    SCOPED_TRACE(Join({c.arguments.begin(), c.arguments.end()}));
    // Set again for each case, as the fixture's SetUp runs just once for the whole loop.
    Script(Json::Value(Json::objectValue));
    EXPECT_EQ(Run({c.arguments.begin(), c.arguments.end()}), 1);
    // The comparison is exact, so extra output fails too. A null help means that the message must
    // stand alone.
    EXPECT_EQ(out_.Text(), c.message + (c.help ? HelpBlock(c.help) : ""));
    // The streamed text is evaluated only when the expectation fails, so front() is never called
    // on an empty log.
    EXPECT_TRUE(testing::fake_cv_api::Calls().empty())
        << Core::JsonCompact(testing::fake_cv_api::Calls().front());
  }
}

// Returns a value, so it can't use ASSERT_TRUE, which needs a void function. Malformed text is
// recorded as a failure and the caller carries on with whatever was parsed.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// Valid use: exactly one operation, with these values, and nothing printed
// by the checks.
TEST_F(CommandArgumentsTest, ValidUseReachesTheOperation) {
  const std::string proxy_off =
      R"({"proxy_settings": {"enabled": false, "proxy_type": "", "proxy_host": "",
          "proxy_port": ""},
          "proxy_auth": {"enabled": false, "proxy_user": "", "proxy_passwd": ""}})";
  // In ShowComputers, --online clears the last value and --offline the one before it, but both
  // together leave both true. The reconnect number is -1 when neither option is given, otherwise 1
  // or 0 by whichever came last. An option, even an empty --compression=, makes dcp set the
  // defaults instead of showing them.
  struct Case {
    // Options may be shortened and take their value after "=" or as the next argument: in cond --c
    // no -x, "no" is the compression and -x the device.
    std::deque<std::string> arguments;
    std::string call;  // [name, [arguments]]
  } cases[] = {
      {{"status"}, R"(["Status", []])"},
      {{"st"}, R"(["Status", []])"},
      {{"login", "a@b.c"}, R"(["Login", ["a@b.c"]])"},
      {{"show-local"}, R"(["ShowComputers", ["local", true, false, true, true, true]])"},
      {{"show-local", "--verbose", "--no-invites"},
       R"(["ShowComputers", ["local", true, true, false, true, true]])"},
      {{"shl", "--no-devices", "--no-devices"},
       R"(["ShowComputers", ["local", false, false, true, true, true]])"},
      {{"shr"}, R"(["ShowComputers", ["remote", true, false, true, true, true]])"},
      {{"shr", "--online", "--offline"},
       R"(["ShowComputers", ["remote", true, false, true, true, true]])"},
      {{"show-remote", "--online"},
       R"(["ShowComputers", ["remote", true, false, true, true, false]])"},
      {{"shr", "--offline", "--no-invites", "--verbose"},
       R"(["ShowComputers", ["remote", true, true, false, false, true]])"},
      {{"shi", "--online", "--no-devices"},
       R"(["ShowComputers", ["other", false, false, true, true, false]])"},
      {{"scn", "local", "My PC"}, R"(["SetComputerName", ["local", "My PC"]])"},
      {{"logout", "--41"}, R"(["Logout", ["--41"]])"},
      {{"cond", "41-59"}, R"(["ConnectDevice", ["41-59", "", -1]])"},
      {{"cond", "--compression=bestsize", "41-59", "--no-auto-reconnect"},
       R"(["ConnectDevice", ["41-59", "bestsize", 0]])"},
      {{"cond", "41-59", "--compression="}, R"(["ConnectDevice", ["41-59", "", -1]])"},
      {{"cond", "41-59", "--no-auto-reconnect", "--auto-reconnect"},
       R"(["ConnectDevice", ["41-59", "", 1]])"},
      {{"cond", "41-59", "--auto-reconnect", "--no-auto-reconnect"},
       R"(["ConnectDevice", ["41-59", "", 0]])"},
      {{"cond", "--c", "no", "-x"}, R"(["ConnectDevice", ["-x", "no", -1]])"},
      {{"disd", "41-59"}, R"(["DisconnectDevice", ["41-59"]])"},
      {{"dcp"}, R"(["ShowDefaultConnectParameters", []])"},
      {{"dcp", "--auto"}, R"(["SetDefaultConnectParameters", ["", 1]])"},
      {{"dcp", "--compression="}, R"(["SetDefaultConnectParameters", ["", -1]])"},
      {{"dcp", "--compression", "bestspeed", "--no"},
       R"(["SetDefaultConnectParameters", ["bestspeed", 0]])"},
      {{"sdd", "41-59", "a b"}, R"(["SetDeviceDescription", ["41-59", "a b"]])"},
      {{"cdd", "41-59"}, R"(["SetDeviceDescription", ["41-59", ""]])"},
      {{"lock-device", "--x"}, R"(["LockDevice", ["--x", true]])"},
      {{"ud", "41-59"}, R"(["LockDevice", ["41-59", false]])"},
      {{"gpx"}, R"(["GetProxySettings", []])"},
      {{"spx"}, R"(["SetProxySettings", [)" + proxy_off + "]]"},
      {{"spx", "--type", "HTTP"},
       R"(["SetProxySettings", [{"proxy_settings": {"enabled": false, "proxy_type": "HTTP",
           "proxy_host": "", "proxy_port": ""}, "proxy_auth": {"enabled": false,
           "proxy_user": "", "proxy_passwd": ""}}]])"},
      {{"spx", "--enable", "--auth", "--user=u", "--passwd=p", "--disable"},
       R"(["SetProxySettings", [{"proxy_settings": {"enabled": false, "proxy_type": "",
           "proxy_host": "", "proxy_port": ""}, "proxy_auth": {"enabled": true,
           "proxy_user": "u", "proxy_passwd": "p"}}]])"},
      {{"set-proxy-settings", "--e", "--t=socks5", "--h", "proxy.test", "--po=1080",
        "--auth", "--u=u", "--no-auth"},
       R"(["SetProxySettings", [{"proxy_settings": {"enabled": true, "proxy_type": "socks5",
           "proxy_host": "proxy.test", "proxy_port": "1080"}, "proxy_auth": {"enabled": false,
           "proxy_user": "u", "proxy_passwd": ""}}]])"},
      {{"spx", "--enable", "--type=http", "--host=h", "--port=65535"},
       R"(["SetProxySettings", [{"proxy_settings": {"enabled": true, "proxy_type": "http",
           "proxy_host": "h", "proxy_port": "65535"}, "proxy_auth": {"enabled": false,
           "proxy_user": "", "proxy_passwd": ""}}]])"},
      // Switched off, the proxy's texts go as typed, a port that is none too.
      {{"spx", "--enable", "--type=http", "--host=h", "--port=80x", "--disable"},
       R"(["SetProxySettings", [{"proxy_settings": {"enabled": false, "proxy_type": "http",
           "proxy_host": "h", "proxy_port": "80x"}, "proxy_auth": {"enabled": false,
           "proxy_user": "", "proxy_passwd": ""}}]])"},
      {{"ccp", "41-59"}, R"(["ChangeConnectionParams", ["41-59", {"compress": ""}]])"},
      {{"ccp", "--comp=bestsize", "41-59"},
       R"(["ChangeConnectionParams", ["41-59", {"compress": "bestsize"}]])"},
      {{"fc", "41-59"}, R"(["ForgetConnection", ["41-59"]])"},
      {{"sendi", "41-59", "a@b.c"}, R"(["SendInvite", ["41-59", "a@b.c"]])"},
      {{"acci", "i1"}, R"(["AcceptInvite", ["i1"]])"},
      {{"deli", "i1"}, R"(["DeleteInvite", ["i1"]])"},
      {{"whoami"}, R"(["WhoAmI", []])"},
      {{"version"}, R"(["Version", []])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    // Scripts an answer for the expected operation only: for status this is {"answers": {"Status":
    // {"result": 7}}}. Getting 7 back shows that Run passes on the operation's own result, and it
    // can't be mistaken for the 1 of wrong use.
    Script(Parse(R"({"answers": {")" + Parse(c.call)[0].asString() + R"(": {"result": 7}}})"));
    EXPECT_EQ(Run(c.arguments), 7);
    EXPECT_EQ(out_.Text(), "");
    const auto calls = testing::fake_cv_api::Calls();
    // Asserted, not just expected, because calls[0] below needs an entry. A failure here ends the
    // test and skips the remaining cases.
    ASSERT_EQ(calls.size(), 1u);
    const Json::Value expected = Parse(c.call);
    EXPECT_EQ(calls[0]["call"], expected[0]);
    // Compares parsed values, so spacing and key order in the table don't matter, but types do:
    // true is not equal to 1.
    EXPECT_EQ(calls[0]["args"], expected[1]) << Core::JsonCompact(calls[0]["args"]);
  }
}

TEST_F(CommandArgumentsTest, CompressionWords) {
  // The empty word counts as valid, which is what lets --compression= through in the cases above.
  for (const char* word : {"", "bestspeed", "bestsize", "no"})
    EXPECT_TRUE(IsValidCompression(word)) << word;
  // Matching is exact: a change of case, a space on either side or a trailing newline is enough to
  // reject a word.
  for (const char* word : {"BESTSIZE", "zlib", "lz4", "fast", "no ", " no", "bestspeed\n"})
    EXPECT_FALSE(IsValidCompression(word)) << word;
}

}  // namespace
}  // namespace corvane::cli
