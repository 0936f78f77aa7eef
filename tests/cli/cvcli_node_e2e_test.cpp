// The real cvcli as a user runs it, against corvaned-sim without an identity
// in a network namespace of its own (the whole program runs inside it),
// logged in through testing/central with the account-server stand-in.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/control/login_e2e_world.h"
#include "tests/support/process.h"
#include "tests/support/pty_child.h"
#include "tests/support/scoped_user.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LoginE2eWorld;

struct Outcome {
  int status = -1;
  std::string output;
};

// cvcli on the slave side of a pseudo-terminal made here, as a user types
// at it.
class CvcliInPty : public testing::PtyChild {
 public:
  CvcliInPty(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
      : PtyChild([&] {
          std::vector<char*> args;
          for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
          args.push_back(nullptr);
          std::vector<char*> env;
          for (const std::string& value : environment)
            env.push_back(const_cast<char*>(value.c_str()));
          env.push_back(nullptr);
          ::execve(args[0], args.data(), env.data());
        }) {}

  // Reads until `text` was seen, the program closed its side or 30 s passed.
  std::string ReadUntil(const std::string& text) { return PtyChild::ReadUntil(text, 30s); }
  void Type(const std::string& text) { ASSERT_TRUE(Write(text)); }
  // The exit status, once the program ended.
  int Wait() {
    const int status = PtyChild::Wait();
    ReadUntil("\x01");  // whatever is still buffered
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

// The alias a listing gives the device called `name` (its line is
// "<alias>\t\t<name>", a lock or state may follow); empty when none.
std::string AliasOf(const std::string& listing, const std::string& name) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find("\t\t");
    if (tab == 0 || tab == std::string::npos) continue;
    const std::string rest = line.substr(tab + 2);
    if (rest == name || rest.starts_with(name + " - ") || rest.starts_with(name + " ["))
      return line.substr(0, tab);
  }
  return {};
}

class CvcliNodeE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world_.Fault(), "");
    ASSERT_TRUE(world_.NodeSays("  Demo (USB/VID_")) << testing::ReadFile(world_.NodeOutput());
    // The node's first client waits for its request key to be made, which
    // on a busy machine can outlast one command's wait: as a user would, ask
    // again until it asks for a login.
    const std::string wanted =
        "Login required in order to connect local computer to central server.\n";
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (said != wanted && std::chrono::steady_clock::now() < deadline)
      said = Run({"status"}).output;
    ASSERT_EQ(said, wanted);
  }

  std::vector<std::string> Environment() const {
    return {"CORVANE_ROOT=" + world_.NodeRoot().string(), "HOME=" + home_.Path().string(),
            "PATH=/usr/bin:/bin"};
  }
  // cvcli with the node's root and `input` on its standard input; as
  // another local user when `as` is given (its home then is `home`).
  Outcome Run(const std::vector<std::string>& arguments, const std::string& input = "",
              const testing::ScopedUser* as = nullptr, const fs::path& home = {}) {
    const fs::path input_file = home_.Path() / "input";
    std::ofstream(input_file) << input;
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" <\"$0\" 2>&1",
                                        input_file.string()};
    if (as)
      command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(as->Uid()),
                                     "--regid=" + std::to_string(as->Gid()), "--clear-groups"});
    command.insert(command.end(), {"/usr/bin/env", "-i"});
    for (const std::string& value : Environment()) command.push_back(value);
    if (as) command.push_back("HOME=" + home.string());
    command.push_back(CVCLI);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Outcome outcome;
    outcome.status = testing::RunProgram(command, &outcome.output);
    return outcome;
  }
  // A login typed at a terminal: what the terminal showed and the status.
  Outcome LoginAtTerminal(const std::string& password) {
    CvcliInPty pty({CVCLI, "login", LoginE2eWorld::kEmail}, Environment());
    Outcome outcome;
    EXPECT_EQ(pty.ReadUntil("Password: "), "Password: ");
    EXPECT_FALSE(pty.EchoOn());
    pty.Type(password + "\n");
    outcome.status = pty.Wait();
    outcome.output = pty.ReadUntil("\x01");
    EXPECT_TRUE(pty.EchoOn());
    return outcome;
  }
  // Every file under the node's root and the home that holds `text`.
  std::vector<std::string> FilesHolding(const std::string& text) const {
    std::vector<std::string> found;
    for (const fs::path& top : {world_.NodeRoot(), home_.Path()}) {
      const fs::recursive_directory_iterator end;
      for (auto it = fs::recursive_directory_iterator(top); it != end; ++it) {
        if (it->is_symlink()) {
          it.disable_recursion_pending();  // the root's link to /proc
          continue;
        }
        if (it->is_regular_file() &&
            testing::ReadFile(it->path()).find(text) != std::string::npos)
          found.push_back(it->path().string());
      }
    }
    return found;
  }

  // The logs of the node and of cvcli that hold `text`.
  std::vector<std::string> LogsHolding(const std::string& text) const {
    std::vector<std::string> logs;
    for (const std::string& file : FilesHolding(text)) {
      const fs::path path(file);
      if (path.extension() == ".log" || path == world_.NodeOutput()) logs.push_back(file);
    }
    return logs;
  }

  LoginE2eWorld world_{{"plug 1-1 1 2 product=Demo"}};
  testing::TempDir home_;
};

TEST_F(CvcliNodeE2e, ANewNodeLogsInAtTheTerminalAndReportsItsState) {
  const Outcome before = Run({"show-local"});
  EXPECT_EQ(before.output, "ERROR: need to login to central server\n");
  EXPECT_EQ(before.status, 1);

  // The proxy password typed at the prompt reaches the service, which shows
  // only its placeholder back (the proxy stays off: the login goes direct).
  const Outcome proxy = Run({"spx", "--disable", "--type=http", "--host=proxy.test",
                             "--port=3128", "--auth", "--user=u", "--passwd=-"},
                            "Typed-Secret\n");
  EXPECT_EQ(proxy.output, "Password: \nSuccess\n");
  EXPECT_EQ(proxy.status, 0);
  const Outcome shown = Run({"gpx"});
  EXPECT_NE(shown.output.find(R"("proxy_passwd" : "*****")"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find(R"("proxy_user" : "u")"), std::string::npos) << shown.output;
  EXPECT_NE(shown.output.find(R"("proxy_host" : "proxy.test")"), std::string::npos);

  // A wrong password: the server's word, and the node stays as it was.
  const Outcome refused = LoginAtTerminal("not-it");
  EXPECT_EQ(refused.output,
            "Password: \r\nERROR: login command finished with error: WRONG_PASSWORD\r\n");
  EXPECT_EQ(refused.status, 255) << refused.output;
  EXPECT_EQ(world_.AccountRequests(1), std::vector<std::string>{"/nodes/add"});
  EXPECT_TRUE(world_.Central().QuietFor("LINK ", 200ms));

  const Outcome login = LoginAtTerminal(LoginE2eWorld::kPassword);
  EXPECT_EQ(login.output, "Password: \r\nSuccessfully logged in.\r\n");
  EXPECT_EQ(login.status, 0);
  EXPECT_EQ(world_.AccountRequests(1), std::vector<std::string>{"/nodes/add"});
  ASSERT_FALSE(world_.Central().Next("LINK ").empty());
  EXPECT_EQ(world_.Central().NextMessage("login")["email"].asString(), LoginE2eWorld::kEmail);

  // This service has no serial-port driver, so the node is logged in but
  // not everything is ready. The central server's answer to the login above
  // reaches the node a moment after the server saw the login, so the status
  // is asked until it shows (as a user would ask again).
  const std::string logged_in = "Computer is logged in to central server.\n";
  std::string status;
  const auto status_deadline = std::chrono::steady_clock::now() + 60s;
  do {
    status = Run({"status"}).output;
  } while (status != logged_in && std::chrono::steady_clock::now() < status_deadline);
  EXPECT_EQ(status, logged_in);
  const Outcome whoami = Run({"whoami"});
  EXPECT_EQ(whoami.output, std::string(LoginE2eWorld::kEmail) + "\n");
  EXPECT_EQ(whoami.status, 0);
  // The device plugged at start is listed under an alias that works typed
  // back; a lock shows in the listing until it is lifted.
  const Outcome local = Run({"show-local"});
  EXPECT_EQ(local.status, 0);
  const std::string alias = AliasOf(local.output, "Demo");
  ASSERT_FALSE(alias.empty()) << local.output;
  EXPECT_EQ(local.output.find(" - LOCKED"), std::string::npos) << local.output;
  for (const bool locked : {true, false}) {
    const Outcome changed = Run({locked ? "lock-device" : "unlock-device", alias});
    EXPECT_EQ(changed.output, "Success\n");
    EXPECT_EQ(changed.status, 0);
    const std::string listing = Run({"show-local"}).output;
    EXPECT_EQ(listing.find(alias + "\t\tDemo - LOCKED\n") != std::string::npos, locked) << listing;
    EXPECT_EQ(AliasOf(listing, "Demo"), alias);
  }

  // Logged in already: no prompt, nothing sent.
  const Outcome again = Run({"login", LoginE2eWorld::kEmail}, "secret\n");
  EXPECT_EQ(again.output, "ERROR: computer is logged in to central server\n");
  EXPECT_EQ(again.status, 1);

  // Without its server the node says so.
  ASSERT_TRUE(world_.Central().Do("stop"));
  EXPECT_TRUE(world_.NodeSays("retry connecting Session to Master Server"));
  const Outcome lost = Run({"whoami"});
  EXPECT_EQ(lost.output, "ERROR: no connection to central server\n");
  EXPECT_EQ(lost.status, 1);

  EXPECT_EQ(FilesHolding("not-it"), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(LoginE2eWorld::kPassword), std::vector<std::string>{});
  EXPECT_EQ(LogsHolding("Typed-Secret"), std::vector<std::string>{});
}

// A user who is neither root nor in "admin_group" may read where the proxy
// is but not change it; cvcli says so and fails.
TEST_F(CvcliNodeE2e, AnotherUserCannotChangeTheServiceProxy) {
  const Outcome set = Run({"spx", "--enable", "--type=http", "--host=proxy.test", "--port=3128",
                           "--auth", "--user=proxyuser", "--passwd=pw"});
  ASSERT_EQ(set.output, "Success\n");

  testing::ScopedUser other;
  ASSERT_TRUE(other.Made());
  testing::TempDir their_home;
  ASSERT_EQ(::chown(their_home.Path().c_str(), other.Uid(), other.Gid()), 0);
  // The node's root may be passed through, as "/" is; its secret file stays
  // the service's own.
  fs::permissions(world_.NodeRoot(), fs::perms::others_exec, fs::perm_options::add);

  const Outcome refused = Run({"spx", "--enable", "--type=http", "--host=evil.test",
                               "--port=8080", "--auth", "--user=mallory", "--passwd=x"},
                              "", &other, their_home.Path());
  EXPECT_EQ(refused.output, "ERROR: command finished with error: access_denied\n");
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(world_.NodeSays("'" + other.Name() + "'"));

  const Outcome shown = Run({"gpx"}, "", &other, their_home.Path());
  EXPECT_EQ(shown.status, 0) << shown.output;
  EXPECT_NE(shown.output.find(R"("proxy_host" : "proxy.test")"), std::string::npos)
      << shown.output;
  EXPECT_EQ(shown.output.find("proxyuser"), std::string::npos) << shown.output;
  EXPECT_NE(Run({"gpx"}).output.find("proxyuser"), std::string::npos);
}

}  // namespace
}  // namespace corvane
