#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/platform.h"
#include "tests/peers/netns.h"
#include "tests/service/control_client.h"
#include "tests/service/service_process.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"
#include "testing/proxies/loopback_port.h"

namespace corvane {
namespace {

using testing::ReadFile;
using testing::ServiceProcess;
using testing::ServiceRoot;
using testing::WaitForText;

// The end of a service's output, for failure messages.
std::string Tail(const std::filesystem::path& file) {
  const std::string text = ReadFile(file);
  return "\n" + text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

Json::Value Config(int port) {
  Json::Value config(Json::objectValue);
  config["gui_port"] = std::to_string(port);
  config["daemon_log_stderr"] = "1";
  config["daemon_log_level"] = "4";
  return config;
}

// Connections to the listener on the loopback port that the kernel holds and
// the service has not accepted yet: the listening row's receive queue in
// /proc/net/tcp; -1 when nothing listens there.
int UnacceptedConnections(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    unsigned local_port = 0, state = 0, sending = 0, queued = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%*x %x %x:%x", &local_port, &state, &sending,
                    &queued) == 4 &&
        static_cast<int>(local_port) == port && state == 0x0A)
      return static_cast<int>(queued);
  }
  return -1;
}

class ServiceProcessTest : public ::testing::Test {
 protected:
  ServiceProcessTest() : port_(testing::FreeLoopbackPort()), root_(Config(port_)) {
    testing::BecomeSubreaper();
  }
  std::filesystem::path Output() const { return root_.Path() / "output.txt"; }
  std::vector<std::string> Argv(std::vector<std::string> args) const {
    args.insert(args.begin(), CORVANED_PROGRAM);
    return args;
  }
  // A client that the service answers with "request_login".
  bool Serves() {
    testing::ControlClient client;
    return client.Connect(port_) && !client.WaitForCommand("request_login").isNull();
  }
  // The next child (or adopted descendant) to end and its wait status;
  // (-1, 0) after 30 s.
  static std::pair<pid_t, int> WaitAnyChild() {
    int status = 0;
    for (int i = 0; i < 3000; ++i) {
      const pid_t child = ::waitpid(-1, &status, WNOHANG);
      if (child > 0) return {child, status};
      ::usleep(10000);
    }
    return {-1, 0};
  }
  // What main.conf holds (null when it does not parse).
  Json::Value ConfigValues() const {
    Json::Value values;
    if (!Core::ParseJson(ReadFile(root_.ConfigFile()), values)) return Json::Value();
    return values;
  }
  // What cvcli prints, run as root under this root.
  std::string Cvcli(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"/usr/bin/env", "CORVANE_ROOT=" + root_.Path().string(),
                                        "HOME=" + root_.Path().string(), CVCLI_PROGRAM};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    testing::RunProgram(command, &output);
    return output;
  }
  // A detached daemon's wait status once SIGTERM ended it; -1 (it is killed)
  // after 30 s.
  static int Terminate(pid_t daemon) {
    ::kill(daemon, SIGTERM);
    return testing::EndChild(daemon, "daemon after SIGTERM", std::chrono::seconds(30));
  }
  pid_t DaemonPid() {
    WaitForText(root_.PidFile(), "\n");
    const std::string text = ReadFile(root_.PidFile());
    return text.empty() ? -1 : std::stoi(text);
  }

  int port_;
  ServiceRoot root_;
};

class ForegroundTest : public ServiceProcessTest,
                       public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ForegroundTest, TheExactOptionAnywhereKeepsTheServiceInTheForeground) {
  ServiceProcess service(Argv(GetParam()), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Launching as process at '" + Platform::GetHostname() + "'..."));
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  // It holds the pid file as a daemon does, with its own pid.
  EXPECT_EQ(ReadFile(root_.PidFile()), std::to_string(service.Pid()) + "\n");
  EXPECT_TRUE(Serves());
  ::kill(service.Pid(), SIGTERM);
  const int status = service.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 15);
  EXPECT_FALSE(std::filesystem::exists(root_.PidFile()));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ForegroundTest,
                         ::testing::Values(std::vector<std::string>{"--disable-daemonize"},
                                           std::vector<std::string>{"--disable-daemonize",
                                                                    "--disable-daemonize"}));

class UsageTest : public ServiceProcessTest,
                  public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(UsageTest, AnyOtherArgumentPrintsTheUsageAndEndsWithTwo) {
  ServiceProcess starter(Argv(GetParam()), root_, Output());
  const int status = starter.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(ReadFile(Output()), "usage: corvaned [--disable-daemonize]\n");
  // Nothing was started: no pid file, no log.
  EXPECT_FALSE(std::filesystem::exists(root_.PidFile()));
  EXPECT_FALSE(std::filesystem::exists(root_.LogFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageTest,
    ::testing::Values(std::vector<std::string>{"--help"},
                      std::vector<std::string>{"-disable-daemonize"},
                      std::vector<std::string>{"--disable-daemonize=1"},
                      std::vector<std::string>{""},
                      std::vector<std::string>{"x", "--disable-daemonize", "y"},
                      std::vector<std::string>{"--disable-daemonize", "--help"}));

TEST_F(ServiceProcessTest, WithoutArgumentsItDaemonisesWithAPidFileInADirectoryItMakes) {
  // A fresh root: the pid file's directory is made, with its mode.
  std::filesystem::remove_all(root_.PidFile().parent_path());
  ServiceProcess starter(Argv({}), root_, Output());
  const int started = starter.WaitExit();
  ASSERT_TRUE(WIFEXITED(started));
  EXPECT_EQ(WEXITSTATUS(started), 0) << ReadFile(Output());
  // The starter returned once the daemon held its pid file.
  ASSERT_TRUE(std::filesystem::exists(root_.PidFile()));
  EXPECT_EQ(std::filesystem::status(root_.PidFile().parent_path()).permissions(),
            std::filesystem::perms(0755));
  const pid_t daemon = DaemonPid();
  ASSERT_GT(daemon, 0);
  EXPECT_NE(daemon, starter.Pid());
  EXPECT_EQ(ReadFile(root_.PidFile()), std::to_string(daemon) + "\n");
  ASSERT_TRUE(WaitForText(root_.LogFile(), "Launching as daemon at"));
  ASSERT_TRUE(WaitForText(root_.LogFile(), "Control::Host successfully launched"));
  EXPECT_TRUE(Serves());
  const int status = Terminate(daemon);
  ASSERT_TRUE(WIFEXITED(status)) << status << Tail(root_.LogFile());
  EXPECT_EQ(WEXITSTATUS(status), 15);
  EXPECT_FALSE(std::filesystem::exists(root_.PidFile()));
  // Nothing of the daemon reached the starter's output: its descriptors 0-2
  // were pointed elsewhere.
  EXPECT_EQ(ReadFile(Output()), "");
}

struct StartupCase {
  const char* obstacle;  // a plain file where the service needs a directory
  std::vector<std::string> args;
  const char* said;
};

class StartupCheckTest : public ServiceProcessTest,
                         public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupCheckTest, WhatTheServiceCannotUseIsSaidBeforeAnythingStarts) {
  const StartupCase& c = GetParam();
  const std::filesystem::path obstacle = root_.Path() / c.obstacle;
  std::filesystem::remove_all(obstacle);
  std::filesystem::create_directories(obstacle.parent_path());
  std::ofstream(obstacle) << "not a directory\n";
  ServiceProcess starter(Argv(c.args), root_, Output());
  const int status = starter.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string expected =
      std::string("corvaned: ") + c.said + " " + root_.Path().string() + "/";
  const std::string output = ReadFile(Output());
  EXPECT_EQ(output.rfind(expected, 0), 0u) << output;
  EXPECT_NE(output.find("Not a directory\n"), std::string::npos) << output;
  EXPECT_EQ(testing::CountText(output, "\n"), 1u) << output;
  EXPECT_EQ(output.find("Launching as"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, StartupCheckTest,
    ::testing::Values(StartupCase{"etc/Quenmark/corvane", {}, "data directory"},
                      StartupCase{"var/log", {}, "log directory"},
                      StartupCase{"var/log/corvane", {"--disable-daemonize"}, "log directory"},
                      StartupCase{"var/run", {}, "pid file directory"},
                      StartupCase{"var/run", {"--disable-daemonize"}, "pid file directory"}));

// What a TLS library that offers none of the control link's suites gets
// said, by either program (the list given as such a library would leave it).
const char* const kNoSuites = "CORVANE_TEST_ANONYMOUS_SUITES=NO-SUCH-SUITE";
const char* const kNoSuitesCause =
    "the TLS library offers none of the anonymous suites NO-SUCH-SUITE";

class NoSecureLinkTest : public ServiceProcessTest,
                         public ::testing::WithParamInterface<std::vector<std::string>> {};

// Without the link no client could ever reach it: the service does not start
// to listen for nobody, and says why where the user looks, once.
TEST_P(NoSecureLinkTest, TheServiceRefusesToStartAndSaysWhy) {
  Json::Value config = Config(port_);
  config.removeMember("daemon_log_stderr");
  std::ofstream(root_.ConfigFile()) << Core::JsonCompact(config);
  std::vector<std::string> argv = {"/usr/bin/env", kNoSuites, CORVANED_WITH_SUITES};
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  ServiceProcess starter(argv, root_, Output());
  const int status = starter.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string line = std::string("the local control link cannot be set up: ") + kNoSuitesCause;
  EXPECT_EQ(ReadFile(Output()), "corvaned: " + line + "\n");
  const std::string log = ReadFile(root_.LogFile());
  EXPECT_EQ(testing::CountText(log, line), 1u) << log;
  EXPECT_EQ(log.find("Launching as"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(root_.PidFile()));
  EXPECT_EQ(UnacceptedConnections(port_), -1) << "something listens on the control port";
}

INSTANTIATE_TEST_SUITE_P(Modes, NoSecureLinkTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--disable-daemonize"}));

// A main.conf that a hand edit broke: the service runs as it would on a
// fresh machine, on the defaults, leaves the operator's text as it is for
// them to mend, and says why where the user looks, once.
class BrokenConfigTest : public ServiceProcessTest,
                         public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(BrokenConfigTest, TheServiceRunsOnTheDefaultsLeavesTheFileAndSaysWhyOnce) {
  // On the default port, free in a network of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  testing::Netns network("config");
  testing::NetnsEnter inside(network);
  ASSERT_TRUE(inside.Ok());
  const std::string text = "{\n  \"gui_port\": \"" + std::to_string(port_) +
                           "\",\n  \"server_host\": \"central.test\"\n"
                           "  \"daemon_log_level\": \"4\"\n}\n";
  {
    std::ofstream file(root_.ConfigFile(), std::ios::trunc);
    file << text;
  }
  const bool daemon = GetParam().empty();
  ServiceProcess service(Argv(GetParam()), root_, Output());
  if (daemon) {
    const int started = service.WaitExit();
    ASSERT_TRUE(WIFEXITED(started)) << started;
    EXPECT_EQ(WEXITSTATUS(started), 0) << ReadFile(Output());
  }
  ASSERT_TRUE(
      WaitForText(root_.LogFile(), "Control::Host successfully launched at 127.0.0.1:11235."))
      << Tail(root_.LogFile());
  // A client makes the service read the file many times over, and so does
  // its try to write the port back.
  EXPECT_TRUE([] {
    testing::ControlClient client;
    return client.Connect(11235) && !client.WaitForCommand("request_login").isNull();
  }());

  const std::string line = "the configuration file " + root_.ConfigFile().string() +
                           " is ignored, so its settings have their defaults: Line 4, Column 3: "
                           "Missing ',' or '}' in object declaration";
  EXPECT_EQ(ReadFile(Output()), "corvaned: " + line + "\n");
  const std::string log = ReadFile(root_.LogFile());
  EXPECT_EQ(testing::CountText(log, line), 1u) << log;
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos);
  const size_t begin = log.rfind('\n', at) + 1;  // 0 on the first line
  EXPECT_NE(log.substr(begin, at - begin).find(" ERR "), std::string::npos) << log;
  // The configured level is not in use either: no debug lines.
  EXPECT_EQ(log.find("Launching USB::Driver..."), std::string::npos);

  int status = -1;
  if (daemon) {
    status = Terminate(DaemonPid());
  } else {
    ::kill(service.Pid(), SIGTERM);
    status = service.WaitExit();
  }
  ASSERT_TRUE(WIFEXITED(status)) << status << Tail(root_.LogFile());
  EXPECT_EQ(WEXITSTATUS(status), 15);
  EXPECT_EQ(ReadFile(root_.ConfigFile()), text);
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenConfigTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--disable-daemonize"}));

// The service runs; a client whose library cannot secure the link says what
// stops it instead of calling the service down or unreachable.
TEST_F(ServiceProcessTest, AClientThatCannotSecureTheLinkSaysWhyInsteadOfCallingTheServiceDown) {
  ServiceProcess service(Argv({"--disable-daemonize"}), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  ASSERT_TRUE(Serves());
  for (const char* command : {"status", "whoami", "show-local"}) {
    SCOPED_TRACE(command);
    std::string output;
    const int status = testing::RunProgram(
        {"/usr/bin/env", "CORVANE_ROOT=" + root_.Path().string(),
         "HOME=" + root_.Path().string(), kNoSuites, CVCLI_WITH_SUITES, command},
        &output);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output,
              std::string("ERROR: can't set up the secure link to the local service: ") +
                  kNoSuitesCause + "\n");
  }
  ::kill(service.Pid(), SIGTERM);
  EXPECT_TRUE(WIFEXITED(service.WaitExit()));
}

TEST_F(ServiceProcessTest, ASecondDaemonLeavesTheFirstAndItsPidFile) {
  // A longer stale pid: the first line is the new one.
  std::filesystem::create_directories(root_.PidFile().parent_path());
  {
    FILE* file = std::fopen(root_.PidFile().c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("1234567890\n", file);
    std::fclose(file);
  }
  ServiceProcess first(Argv({}), root_, Output());
  ASSERT_EQ(first.WaitExit(), 0);
  ASSERT_TRUE(WaitForText(root_.LogFile(), "Control::Host successfully launched"));
  const std::string text = ReadFile(root_.PidFile());
  const pid_t daemon = std::stoi(text);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), std::to_string(daemon) + "\n");

  const std::filesystem::path said = root_.Path() / "second.txt";
  ServiceProcess second(Argv({}), root_, said);
  // Its detached child finds the lock taken and ends with 1; the starting
  // command says so and ends with 1 too.
  const int starter = second.WaitExit();
  ASSERT_TRUE(WIFEXITED(starter)) << starter;
  EXPECT_EQ(WEXITSTATUS(starter), 1);
  EXPECT_EQ(ReadFile(said), "corvaned: can not lock pid file " + root_.PidFile().string() +
                                ": another corvaned holds it\n");
  const auto [child, status] = WaitAnyChild();
  ASSERT_GT(child, 0);
  EXPECT_NE(child, daemon);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(std::stoi(ReadFile(root_.PidFile())), daemon);
  EXPECT_EQ(::kill(daemon, 0), 0);

  EXPECT_TRUE(WIFEXITED(Terminate(daemon)));
}

// A second service under the same root, in either mode, while one runs in
// either mode: refused before it starts anything, so the first keeps its
// control port in main.conf and its clients.
struct SecondServiceCase {
  std::vector<std::string> first;
  std::vector<std::string> second;
};

class SecondServiceTest : public ServiceProcessTest,
                          public ::testing::WithParamInterface<SecondServiceCase> {};

TEST_P(SecondServiceTest, IsRefusedAndTheFirstKeepsItsPortAndItsClients) {
  const SecondServiceCase& c = GetParam();
  const bool first_daemon = c.first.empty(), second_daemon = c.second.empty();
  ServiceProcess first(Argv(c.first), root_, Output());
  if (first_daemon) {
    ASSERT_EQ(first.WaitExit(), 0);
  }
  const std::filesystem::path log = first_daemon ? root_.LogFile() : Output();
  ASSERT_TRUE(WaitForText(log, "Control::Host successfully launched"));
  const pid_t holder = first_daemon ? DaemonPid() : first.Pid();
  const Json::Value config = ConfigValues();
  ASSERT_EQ(config["gui_port"], std::to_string(port_));

  const std::filesystem::path said = root_.Path() / "second.txt";
  ServiceProcess second(Argv(c.second), root_, said);
  const int status = second.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(ReadFile(said), "corvaned: can not lock pid file " + root_.PidFile().string() +
                                ": another corvaned holds it\n");
  if (second_daemon) {
    // Its detached child, which found the lock taken, has ended too.
    const auto [child, child_status] = WaitAnyChild();
    ASSERT_GT(child, 0);
    EXPECT_NE(child, holder);
    EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 1) << child_status;
  }
  EXPECT_EQ(ConfigValues(), config);
  EXPECT_EQ(ReadFile(root_.PidFile()), std::to_string(holder) + "\n");
  EXPECT_EQ(testing::CountText(ReadFile(log), "Launching as"), 1u);
  EXPECT_NE(Cvcli({"status"}), "Service is not responding or disabled.\n");
  EXPECT_TRUE(Serves());
  EXPECT_TRUE(WIFEXITED(Terminate(holder)));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SecondServiceTest,
    ::testing::Values(SecondServiceCase{{}, {"--disable-daemonize"}},
                      SecondServiceCase{{"--disable-daemonize"}, {"--disable-daemonize"}},
                      SecondServiceCase{{"--disable-daemonize"}, {}}),
    [](const ::testing::TestParamInfo<SecondServiceCase>& info) {
      const auto mode = [](const std::vector<std::string>& args) {
        return args.empty() ? std::string("Daemon") : std::string("Foreground");
      };
      return mode(info.param.first) + "Then" + mode(info.param.second);
    });

struct SignalCase {
  int signal;
  int status;
};

class SignalTest : public ServiceProcessTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(SignalTest, AStopSignalResetsTheServiceAndEndsWithItsNumber) {
  const SignalCase& c = GetParam();
  ServiceProcess service(Argv({"--disable-daemonize"}), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  // A broken pipe is not a stop.
  ::kill(service.Pid(), SIGPIPE);
  EXPECT_TRUE(Serves());
  ::kill(service.Pid(), c.signal);
  const int status = service.WaitExit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  const std::string output = ReadFile(Output());
  const size_t got = output.find("Got signal " + std::to_string(c.signal));
  const size_t trace = output.find("backtrace:", got);
  const size_t host = output.find("Net::TCPAcceptorImpl::Terminate", trace);
  const size_t sessions = output.find("Shutting down sessions...", trace);
  ASSERT_NE(got, std::string::npos);
  EXPECT_NE(trace, std::string::npos);
  EXPECT_NE(host, std::string::npos);
  EXPECT_NE(sessions, std::string::npos);
  EXPECT_LT(host, sessions);
  EXPECT_EQ(output.find("Got signal 13"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest,
                         ::testing::Values(SignalCase{SIGINT, 2}, SignalCase{SIGTERM, 15},
                                           SignalCase{SIGHUP, 1}));

TEST_F(ServiceProcessTest, AFaultSignalWritesOneLineAndEndsTheProcessByIt) {
  ServiceProcess service(Argv({"--disable-daemonize"}), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  ::kill(service.Pid(), SIGSEGV);
  const int status = service.WaitExit();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string output = ReadFile(Output());
  // One line written from the handler itself; nothing that takes locks or
  // allocates (a backtrace's symbols) runs there.
  EXPECT_NE(output.find("Got signal 11\n"), std::string::npos);
  EXPECT_EQ(output.find("backtrace:"), std::string::npos);
}

TEST_F(ServiceProcessTest, AFreshMachineStartsWithOneDriverLineAndServes) {
  ServiceProcess service(Argv({"--disable-daemonize"}), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  EXPECT_TRUE(Serves());
  const std::string output = ReadFile(Output());
  EXPECT_EQ(testing::CountText(output, "Failed to launch USB::Driver: "), 1u);
  EXPECT_NE(output.find("No Sessions to launch."), std::string::npos);
  ::kill(service.Pid(), SIGTERM);
  const int status = service.WaitExit();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 15);
}

// A machine without an account and without the host controller: before any
// login the status already names the driver problem.
TEST_F(ServiceProcessTest, BeforeLoginTheStatusShowsAMissingHostController) {
  // The hardware id a computer's login needs; with it the service asks for one.
  std::filesystem::create_directories(root_.Path() / "var/lib/dbus");
  std::ofstream(root_.Path() / "var/lib/dbus/machine-id") << "0123456789abcdef0123456789abcdef\n";
  ServiceProcess service(Argv({"--disable-daemonize"}), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  ASSERT_NE(ReadFile(Output()).find("Failed to launch USB::Driver: "), std::string::npos);
  // The first client waits for its request key to be made, which on a busy
  // machine can outlast the command's wait: asked again, as a user would.
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (said.find("Login required") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    said = Cvcli({"status"});
  EXPECT_EQ(said,
            "Login required in order to connect local computer to central server.\n"
            "USB driver installation problem. Re-install the software.\n");
  ::kill(service.Pid(), SIGTERM);
  EXPECT_TRUE(WIFEXITED(service.WaitExit()));
}

// What a writer killed in the middle of a configuration change left is
// cleared before the service serves: its temporaries go, and a proxy setting
// whose public half never landed is the old one again, credentials included.
TEST_F(ServiceProcessTest, AStartClearsWhatAnInterruptedWriteLeft) {
  Json::Value config = Config(port_);
  config["proxy_settings"] = R"({"host":"old.test"})";
  ServiceRoot root(config);
  const auto directory = root.ConfigFile().parent_path();
  std::ofstream(directory / "main.conf.new.Ab12Cd") << "{\"gui_po";
  std::ofstream(directory / "private.conf.new.Xy34Zw") << "{\"proxy_auth\":";
  std::ofstream(directory / "private.conf")
      << R"({"proxy_auth":"{\"user\":\"new\"}","unfinished_write":{)"
      << R"("public":{"proxy_settings":"{\"host\":\"new.test\"}"},)"
      << R"("before":{"proxy_auth":"{\"user\":\"old\"}"}}})";
  ServiceProcess service(Argv({"--disable-daemonize"}), root, root.Path() / "output.txt");
  ASSERT_TRUE(WaitForText(root.Path() / "output.txt", "Control::Host successfully launched"));
  // (The service's own writes may have one of their own beside them now.)
  EXPECT_FALSE(std::filesystem::exists(directory / "main.conf.new.Ab12Cd"));
  EXPECT_FALSE(std::filesystem::exists(directory / "private.conf.new.Xy34Zw"));
  Json::Value secrets;
  ASSERT_TRUE(Core::ParseJson(ReadFile(directory / "private.conf"), secrets));
  EXPECT_EQ(Core::JsonCompact(secrets), R"({"proxy_auth":"{\"user\":\"old\"}"})");
  EXPECT_EQ(root.Config("proxy_settings"), R"({"host":"old.test"})");
  ::kill(service.Pid(), SIGTERM);
  service.WaitExit();
}

// A live listener keeps the port from the service, whether or not it asked
// for address reuse too.
class BusyPortTest : public ServiceProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(BusyPortTest, ABusyControlPortIsReplacedAndWrittenBack) {
  int busy = 0;
  const int listener = testing::ListenLoopback(busy, 8, GetParam());
  ASSERT_GE(listener, 0);
  ServiceRoot root(Config(busy));
  ServiceProcess service(Argv({"--disable-daemonize"}), root, root.Path() / "output.txt");
  ASSERT_TRUE(WaitForText(root.Path() / "output.txt", "Control::Host successfully launched"));
  const std::string output = ReadFile(root.Path() / "output.txt");
  EXPECT_NE(output.find("Gonna retry launching Control::Host at 127.0.0.1:"), std::string::npos);
  // The port is written back right after the line above.
  for (int i = 0; i < 3000 && root.Config("gui_port") == std::to_string(busy); ++i) ::usleep(10000);
  const int port = std::stoi(root.Config("gui_port"));
  EXPECT_NE(port, busy);
  EXPECT_GE(port, 10000);
  EXPECT_LT(port, 50000);
  testing::ControlClient client;
  EXPECT_TRUE(client.Connect(port));
  ::close(listener);
  ::kill(service.Pid(), SIGTERM);
  const int status = service.WaitExit();
  EXPECT_TRUE(WIFEXITED(status)) << status << Tail(root.Path() / "output.txt");
}

INSTANTIATE_TEST_SUITE_P(ListenerReuse, BusyPortTest, ::testing::Bool());

// Stopped right after clients used it and started again at once, the service
// listens on the same port: the connections it closed itself linger in
// TIME-WAIT on that port, which only a listener with address reuse binds past.
TEST_F(ServiceProcessTest, ARestartRightAfterClientsKeepsTheControlPort) {
  ServiceProcess first(Argv({"--disable-daemonize"}), root_, Output());
  ASSERT_TRUE(WaitForText(Output(), "Control::Host successfully launched"));
  EXPECT_TRUE(Serves());
  EXPECT_NE(Cvcli({"status"}), "Service is not responding or disabled.\n");
  // Clients still connecting when the service stops: it closes them first.
  std::vector<int> connecting;
  for (int i = 0; i < 3; ++i) {
    connecting.push_back(testing::ConnectLoopback(port_));
    ASSERT_GE(connecting.back(), 0);
  }
  // (Once it has taken them from the kernel's queue, which would otherwise
  // reset them.)
  for (int i = 0; i < 1000 && UnacceptedConnections(port_) != 0; ++i) ::usleep(10000);
  ASSERT_EQ(UnacceptedConnections(port_), 0);
  const Json::Value config = ConfigValues();
  ASSERT_EQ(config["gui_port"], std::to_string(port_));
  ::kill(first.Pid(), SIGTERM);
  const int stopped = first.WaitExit();
  ASSERT_TRUE(WIFEXITED(stopped) && WEXITSTATUS(stopped) == 15) << stopped;
  for (const int fd : connecting) {
    pollfd ready{fd, POLLIN, 0};
    char byte;
    EXPECT_TRUE(::poll(&ready, 1, 10000) == 1 && ::read(fd, &byte, 1) == 0);
    ::close(fd);
  }
  // What the fault needs: the port is held by what the closed connections left.
  ASSERT_FALSE(testing::LoopbackPortBindable(port_));

  const std::filesystem::path output = root_.Path() / "again.txt";
  ServiceProcess again(Argv({"--disable-daemonize"}), root_, output);
  ASSERT_TRUE(WaitForText(output, "Control::Host successfully launched at 127.0.0.1:" +
                                      std::to_string(port_) + "."))
      << Tail(output);
  EXPECT_EQ(ReadFile(output).find("Gonna retry"), std::string::npos);
  EXPECT_EQ(ConfigValues(), config);
  EXPECT_TRUE(Serves());
  ::kill(again.Pid(), SIGTERM);
  EXPECT_TRUE(WIFEXITED(again.WaitExit()));
}

}  // namespace
}  // namespace corvane
