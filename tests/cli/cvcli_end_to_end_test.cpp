// The real cvcli over the control library: without a service, and against
// the control-service stand-in on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/control/service_stand_in.h"
#include "tests/support/cpu_load.h"
#include "tests/support/process.h"
#include "tests/support/sanitizer.h"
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

// With no service the login's status wait ends at its stated 5 s, also while
// every CPU is busy: each status read waits a little inside the library, and
// a wait that counted polls alone took 12.8 s.
TEST_F(CvcliEndToEndTest, TheLoginsWaitEndsOnTimeOnABusyMachine) {
  testing::CpuLoad load(std::chrono::seconds(30));
  ASSERT_TRUE(load.Running());
  const Outcome login = Run({"login", "me@x.org"}, "pw\n");
  EXPECT_EQ(login.status, 1);
  EXPECT_EQ(login.output, "ERROR: can't connect to local service\n");
  EXPECT_GE(login.elapsed, std::chrono::milliseconds(5000));
  // Half a second for the program's start and end; the sanitizers' start-up
  // and leak check at exit take a second more of a busy machine.
  EXPECT_LT(login.elapsed,
            std::chrono::milliseconds(testing::kUnderAddressSanitizer ? 6500 : 5500));
}

// The stand-in as the service of this root.
class CvcliStandInTest : public CvcliEndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start());
    Configure(service_.Port());
    // The library looks up the owner of the service's end of each new
    // connection: the root sees the live tables.
    fs::create_directories(root_ / "/proc/net");
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"})
      fs::create_symlink(table, root_ / table);
  }

  void Greet(const std::string& message) {
    service_.Tell("greet " + message);
    service_.WaitForLine("DONE greet");
  }

  // Each connection of a cvcli run finds this computer logged in, with one
  // local device and a remote computer 200 with one device. The service
  // sends its status first, or, with `status_last`, after the account and
  // computer records.
  void LogIn(bool status_last = false,
             const std::string& remote_devices =
                 R"({"u1":{"st":"onl","info":{"name":"Cam","kind":"usb"}}})") {
    const std::string status =
        R"({"cmd":"service_status","tag":"s1","status":{"server":{"connected":true,"logged":true},)"
        R"("ssl":{"crt_exists":true,"crt_valid":true},"usb":{"driver_usb_ok":true,"driver_serial_ok":true}}})";
    if (!status_last) Greet(status);
    Greet(R"({"cmd":"node_info","tag":"n1","nid":"100","name":"me","email":"me@x.org",)"
          R"("nodes":["100","200"],"account":{"username":"me@x.org","id_user":"9","subacc":false}})");
    Greet(R"({"cmd":"notify_list_devs","tag":"n2","nid":"200","name":"other","st":"onl","eip":false,)"
          R"("devs":)" + remote_devices + "}");
    if (status_last) Greet(status);
    service_.Tell(R"(rule get_local_list_dev {"err":"OK","nid":"100","name":"me",)"
                  R"("devs":{"d1":{"st":"onl","info":{"name":"Stick","kind":"usb"}}}})");
    service_.WaitForLine("DONE rule");
  }

  testing::ServiceStandIn service_;
};

TEST_F(CvcliStandInTest, LoggedInCommands) {
  LogIn();
  const Outcome whoami = Run({"whoami"});
  EXPECT_EQ(whoami.output, "me@x.org\n");
  EXPECT_EQ(whoami.status, 0);
  const Outcome status = Run({"status"});
  EXPECT_EQ(status.output, "Computer logged in, all drivers are OK\n");
  EXPECT_EQ(status.status, 0);

  // The aliases the listings print work typed back.
  const Outcome local = Run({"show-local"});
  EXPECT_EQ(local.output, "100\tLocal computer: 'me' (1 devices)\n\tDevices:\n100-99\t\tStick\n");
  const Outcome lock = Run({"lock-device", "100-99"});
  EXPECT_EQ(lock.output, "Success\n");
  EXPECT_EQ(lock.status, 0);
  const Json::Value locked = service_.NextFrame("set_access_device");
  EXPECT_EQ(locked["devid"], "d1");
  EXPECT_EQ(locked["st"], "lok");

  const Outcome remote = Run({"show-remote"});
  EXPECT_EQ(remote.output, "200\tRemote computer 'other' (1 devices)\n\tDevices:\n200-e4\t\tCam\n\n");
  // Stored defaults apply to a bare connect.
  const Outcome defaults = Run({"dcp", "--compression=bestsize", "--no-auto-reconnect"});
  EXPECT_EQ(defaults.output, "default connect parameters have been changed.\n");
  EXPECT_EQ(Run({"dcp"}).output, "compression: bestsize\nauto reconnect: false\n");
  const Outcome connect = Run({"connect-device", "200-e4"});
  EXPECT_EQ(connect.output, "Success\n");
  EXPECT_EQ(connect.status, 0);
  const Json::Value request = service_.NextFrame("connect_remote_dev");
  EXPECT_EQ(request["devid"], "u1");
  EXPECT_EQ(request["nid_server"], "200");
  EXPECT_EQ(request["nid_client"], "100");
  EXPECT_EQ(request["zip"], "zlib");
  EXPECT_EQ(request["restore"], false);

  // Now in a connection: a second connect sends nothing.
  service_.Tell("ungreet");
  service_.WaitForLine("DONE ungreet");
  LogIn(false, R"({"u1":{"st":"onl","info":{"name":"Cam","kind":"usb"},)"
               R"("conn":{"cid":"55","st":"shared","nid_server":"200","nid_client":"100"}}})");
  const Outcome again = Run({"cond", "200-e4"});
  EXPECT_EQ(again.output, "ERROR: device is already connected.\n");
  EXPECT_EQ(again.status, 1);
  service_.Tell(R"(rule change_connection_parameters {"err":"bad_parameter"})");
  service_.WaitForLine("DONE rule");
  const Outcome change = Run({"ccp", "200-e4", "--compression=no"});
  EXPECT_EQ(change.output, "ERROR: command finished with error: bad_parameter\n");
  EXPECT_EQ(change.status, 1);
  EXPECT_EQ(service_.NextFrame("change_connection_parameters")["cid"], "55");
  const Outcome disconnect = Run({"disconnect-device", "200-e4"});
  EXPECT_EQ(disconnect.output, "Success\n");
  EXPECT_EQ(disconnect.status, 0);
  // The refused connect never reached the service.
  EXPECT_TRUE(service_.NextFrame("connect_remote_dev", false, std::chrono::milliseconds(200)).isNull());
}

// The library is ready once the service's status and its account and
// computer records have all arrived, whichever came first: no run misses
// the remote device, and none says less than logged in.
class CvcliReadinessTest : public CvcliStandInTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(CvcliReadinessTest, EveryRunFindsTheRemoteDevice) {
  LogIn(GetParam());
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    const Outcome remote = Run({"show-remote"});
    ASSERT_EQ(remote.output, "200\tRemote computer 'other' (1 devices)\n\tDevices:\n200-e4\t\tCam\n\n");
    const Outcome status = Run({"status"});
    ASSERT_EQ(status.output, "Computer logged in, all drivers are OK\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, CvcliReadinessTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "StatusLast" : "StatusFirst";
                         });

TEST_F(CvcliStandInTest, ProxySettings) {
  testing::ServiceStandIn& service = service_;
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
