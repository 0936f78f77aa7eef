// The real cvcli over the control library: without a service, and against
// the control-service stand-in on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/control/service_stand_in.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = -1;
  std::string output;
  std::chrono::milliseconds elapsed{0};
};

class CvcliEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override { Configure(1); }  // a port nobody listens on

  void Configure(int port) {
    root_.WriteFile("/etc/Quenmark/corvane/main.conf",
                    R"({"gui_host":"127.0.0.1","gui_port":")" + std::to_string(port) + "\"}\n");
  }

  // Runs cvcli with `input` on its standard input.
  Outcome Run(const std::vector<std::string>& arguments, const std::string& input = "") {
    const fs::path input_file = work_.Path() / "input";
    std::ofstream(input_file) << input;
    std::vector<std::string> command = {"/bin/sh", "-c", "exec \"$@\" <\"$0\" 2>&1",
                                        input_file.string(), "/usr/bin/env",
                                        "HOME=" + root_.Path().string(), CVCLI};
    command.insert(command.end(), arguments.begin(), arguments.end());
    Outcome outcome;
    const auto start = Clock::now();
    outcome.status = testing::RunProgram(command, &outcome.output);
    outcome.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return outcome;
  }

  // Every log file under the root, by name, with its text.
  std::vector<std::pair<std::string, std::string>> Logs() const {
    std::vector<std::pair<std::string, std::string>> logs;
    for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
      if (!entry.is_regular_file() || entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::stringstream text;
      text << in.rdbuf();
      logs.emplace_back(entry.path().filename().string(), text.str());
    }
    return logs;
  }

  testing::TempRoot root_;
  testing::TempDir work_;
};

TEST_F(CvcliEndToEndTest, WithoutAService) {
  Outcome status = Run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.output, "Service is not responding or disabled.\n");

  Outcome whoami = Run({"whoami"});
  EXPECT_EQ(whoami.status, 1);
  EXPECT_EQ(whoami.output, "ERROR: can't connect to local service\n");
  EXPECT_GE(whoami.elapsed, std::chrono::milliseconds(500));

  // The login waits its whole five seconds for the service and never prompts.
  Outcome login = Run({"login", "me@x.org"}, "pw\n");
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.output, "ERROR: can't connect to local service\n");
  EXPECT_GE(login.elapsed, std::chrono::milliseconds(5000));

  Outcome version = Run({"version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.output, "4.1.12842\n");

  bool cli_log = false;
  for (const auto& [name, text] : Logs()) {
    EXPECT_NE(name, "dll.log");
    if (name == "cli.log") cli_log = text.find("cvcli version") != std::string::npos;
  }
  EXPECT_TRUE(cli_log);
}

TEST_F(CvcliEndToEndTest, ProxySettingsThroughTheStandIn) {
  testing::ServiceStandIn service;
  ASSERT_TRUE(service.Start());
  Configure(service.Port());
  // The library looks up the owner of the service's end of each new
  // connection: the root sees the live tables.
  fs::create_directories(root_ / "/proc/net");
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
    fs::create_symlink(table, root_ / table);
  service.Tell(R"(rule set_proxy_settings {"err":"OK"})");

  Outcome set = Run({"spx", "--enable", "--type=http", "--host=proxy.test", "--port=3128",
                     "--auth", "--user=u", "--passwd=-"},
                    "Typed-Secret\n");
  EXPECT_EQ(set.status, 0) << set.output;
  EXPECT_EQ(set.output, "Password: \nSuccess\n");
  const Json::Value frame = service.NextFrame("set_proxy_settings");
  EXPECT_EQ(frame["auth"]["passwd"], "Typed-Secret") << frame.toStyledString();
  EXPECT_EQ(frame["auth"]["user"], "u");

  // A refused password on the terminal sends nothing.
  Outcome empty = Run({"spx", "--disable", "--auth", "--user=u", "--passwd=-"}, "a b\n");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.output, "Password: \nERROR: password should not contain spaces.\n");

  for (const auto& [name, text] : Logs())
    EXPECT_EQ(text.find("Typed-Secret"), std::string::npos) << name;
}

}  // namespace
}  // namespace corvane
