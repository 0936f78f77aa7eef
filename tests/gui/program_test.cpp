// corvane as a process, over the fake control library (corvane-fake):
// the first start, the orderly end on a termination signal, a crash that is
// never a normal end, the log level, and one run on a real X display.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"
#include "tests/support/pty_child.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.Path() / ".config");
    fs::create_directories(home_.Path() / ".runtime");
    fs::permissions(home_.Path() / ".runtime", fs::perms::owner_all);
    std::ofstream(scenario_) << "{}";
  }

  // The user's settings: gui.conf with these string values.
  void Settings(const std::string& members) {
    fs::create_directories(home_.Path() / ".corvane");
    std::ofstream(home_.Path() / ".corvane" / "gui.conf") << "{" << members << "}";
    fs::permissions(home_.Path() / ".corvane" / "gui.conf",
                    fs::perms::owner_read | fs::perms::owner_write);
  }
  // Root's log goes to the system's log directory, anybody else's to home.
  fs::path Log() const {
    return ::geteuid() == 0 ? root_ / "/var/log/corvane/gui.log"
                            : home_.Path() / ".corvane" / "logs" / "gui.log";
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> names;
    for (const Json::Value& call : fake_cv_api::ReadRecord(record_))
      if (call["call"].asString() != "CV_GetEvents") names.push_back(call["call"].asString());
    return names;
  }

  // Starts `command` (corvane-fake, possibly behind a launcher) in the
  // private root and home; its log lines come back on the terminal.
  std::unique_ptr<PtyChild> Start(std::vector<std::string> command,
                                  const std::string& platform = "offscreen") {
    std::vector<std::string> environment = {
        "HOME=" + home_.Path().string(),
        "XDG_CONFIG_HOME=" + (home_.Path() / ".config").string(),
        "XDG_RUNTIME_DIR=" + (home_.Path() / ".runtime").string(),
        "CORVANE_ROOT=" + root_.Path().string(),
        "QT_QPA_PLATFORM=" + platform,
        "QT_SCALE_FACTOR=1",
        "PATH=/usr/bin:/bin",
        std::string(fake_cv_api::kScenarioVariable) + "=" + scenario_.string(),
        std::string(fake_cv_api::kRecordVariable) + "=" + record_.string(),
    };
    if (const char* options = ::getenv("ASAN_OPTIONS")) {
      // The X keyboard library copies its names with strndup from buffers
      // that end without a zero: not ours, and only strict checks see it.
      environment.push_back(std::string("ASAN_OPTIONS=") + options +
                            (platform == "xcb" ? ":strict_string_checks=0" : ""));
    }
    if (const char* options = ::getenv("LSAN_OPTIONS"))
      environment.push_back(std::string("LSAN_OPTIONS=") + options);
    // Its suppressions, and a report on the terminal this test reads.
    if (const char* options = ::getenv("TSAN_OPTIONS"))
      environment.push_back(std::string("TSAN_OPTIONS=") + options);
    return std::make_unique<PtyChild>([command, environment] {
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (const std::string& each : environment) envp.push_back(const_cast<char*>(each.c_str()));
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    });
  }
  std::unique_ptr<PtyChild> StartGui() { return Start({CORVANE_FAKE}); }

  TempRoot root_;
  TempDir home_;
  TempDir exchange_;
  fs::path scenario_ = exchange_.Path() / "scenario.json";
  fs::path record_ = exchange_.Path() / "record.jsonl";
};

TEST_F(ProgramTest, FirstStartShowsTheTermsWithoutTouchingTheLibrary) {
  auto gui = StartGui();
  ASSERT_TRUE(gui->Started());
  const std::string seen = gui->ReadUntil("select page: tos", 60s);
  ASSERT_NE(seen.find("select page: tos"), std::string::npos) << seen;
  EXPECT_TRUE(Calls().empty());
  ASSERT_EQ(::kill(gui->Pid(), SIGTERM), 0);
  const int status = gui->Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadText(home_.Path() / ".corvane" / "gui.conf").find("tos_accepted"),
            std::string::npos);
}

TEST_F(ProgramTest, TerminationSignalsEndInOrderWithZero) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    Settings(R"("tos_accepted": "1")");
    fs::remove(Log());
    fs::remove(record_);
    auto gui = StartGui();
    const std::string seen = gui->ReadUntil("select page: no_service", 60s);
    ASSERT_NE(seen.find("select page: no_service"), std::string::npos) << seen;
    ASSERT_EQ(::kill(gui->Pid(), signal_number), 0);
    const int status = gui->Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(ReadText(Log()).find("Got signal " + std::to_string(signal_number)),
              std::string::npos);
    const std::vector<std::string> calls = Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "CV_InitLibrary");
    EXPECT_EQ(calls.back(), "CV_DeinitLibrary") << "the controller stopped";
  }
}

TEST_F(ProgramTest, ACrashIsNeverANormalEnd) {
  // SIGABRT is also how an uncaught exception ends, through abort.
  for (const int signal_number : {SIGSEGV, SIGABRT, SIGFPE}) {
    SCOPED_TRACE(signal_number);
    Settings(R"("tos_accepted": "1")");
    fs::remove(Log());
    auto gui = StartGui();
    const std::string seen = gui->ReadUntil("select page: no_service", 60s);
    ASSERT_NE(seen.find("select page: no_service"), std::string::npos) << seen;
    ASSERT_EQ(::kill(gui->Pid(), signal_number), 0);
    const int status = gui->Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_NE(ReadText(Log()).find("Got signal " + std::to_string(signal_number)),
              std::string::npos)
        << ReadText(Log());
  }
}

// The level is main.conf's; a user's gui.conf does not change it.
TEST_F(ProgramTest, LogLevelOneWritesErrorsOnly) {
  Settings(R"("tos_accepted": "1", "gui_log_level": "5")");
  root_.WriteFile("/etc/Quenmark/corvane/main.conf", R"({"gui_log_level": "1"})");
  auto gui = StartGui();
  ASSERT_TRUE(Eventually(
      [&] {
        const std::vector<std::string> calls = Calls();
        return std::find(calls.begin(), calls.end(), "CV_SetEventCallback") != calls.end();
      },
      60s));
  ASSERT_EQ(::kill(gui->Pid(), SIGTERM), 0);
  const int status = gui->Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = ReadText(Log());
  EXPECT_EQ(log.find("select page"), std::string::npos) << log;
  EXPECT_EQ(log.find("Got signal"), std::string::npos) << log;
}

TEST_F(ProgramTest, OnARealDisplayTheNoServicePageAndAnOrderlyEnd) {
  if (::access("/usr/bin/xvfb-run", X_OK) != 0) GTEST_SKIP() << "xvfb-run is not installed";
  Settings(R"("tos_accepted": "1")");
  const fs::path pid_file = exchange_.Path() / "gui.pid";
  // xvfb-run gives back the program's status; the program's own pid is
  // needed for the signal.
  auto gui = Start({"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", "/bin/sh", "-c",
                    "echo $$ > \"$0\"; exec \"$1\"", pid_file.string(), CORVANE_FAKE},
                   "xcb");
  const std::string seen = gui->ReadUntil("select page: no_service", 120s);
  ASSERT_NE(seen.find("select page: no_service"), std::string::npos) << seen;
  const pid_t pid = std::stoi(ReadText(pid_file));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  const int status = gui->Wait();
  // What the program printed to its end (a sanitizer's report included).
  const std::string printed = gui->ReadUntil("\x01", 10s);
  ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << printed;
  EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
  EXPECT_NE(ReadText(Log()).find("Got signal 15"), std::string::npos);
}

}  // namespace
}  // namespace corvane::testing
