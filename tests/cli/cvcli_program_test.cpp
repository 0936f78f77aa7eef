// cvcli as a process, over the fake C API and the recording operations:
// exact standard output, exit status, and the record of calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "cli/command_line_veltrix.h"
#include "tests/cli/golden.h"
#include "tests/cli/memory_output.h"
#include "tests/cli/recording_operations.h"
#include "tests/cli/wrong_use_cases.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"
#include "tests/support/process.h"
#include "tests/support/scoped_user.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// Labels a case in a failure trace. The brackets keep an empty argument visible: {"st", ""}
// becomes " [st] []".
std::string Join(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) text += " [" + argument + "]";
  return text;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

struct Outcome {
  int status = -1;
  // Stays empty for a run into the closed pipe, where nobody can read what was written.
  std::string output;
  std::vector<Json::Value> calls;

  std::vector<std::string> CallNames() const {
    std::vector<std::string> names;
    for (const Json::Value& call : calls) names.push_back(call["call"].asString());
    return names;
  }
};

extern "C" char** environ;

// Runs the command with standard output on a pipe whose read end is already
// closed; the exit status, or -1.
int RunIntoClosedPipe(const std::vector<std::string>& command) {
  int fds[2];
  // Close-on-exec keeps both original descriptors out of the child. The copy that adddup2 makes on
  // descriptor 1 does not carry the flag, so that one survives the exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ::close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  // The array points into the strings of command, so they must stay unchanged until the spawn; the
  // null pointer added last ends the list.
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so the first word must be a full path, as setpriv, sh and
  // env have in Run. It returns an error number instead of setting errno.
  const int started = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (started != 0) return -1;
  return testing::ExitStatus(testing::EndChild(pid, "cvcli writing into a closed pipe"));
}

// How one run is started: as whom, with which home, where its output goes.
struct RunOptions {
  std::string scenario = "{}";
  // Empty: the test's own HOME. "-": none.
  std::string home;
  // Borrowed, not owned: the user must live until the run is over. It wins over bare_uid when both
  // are set.
  const testing::ScopedUser* user = nullptr;
  uid_t bare_uid = 0;  // a user id without a user-database entry, when not 0
  bool to_dev_full = false;
  bool to_closed_pipe = false;  // a pipe nobody reads any more, SIGPIPE ignored

  // The setters return the object itself, so they can be chained on a temporary, which lives until
  // the call to Run it is passed to has returned.
  RunOptions& Scenario(std::string text) { scenario = std::move(text); return *this; }
  RunOptions& Home(std::string path) { home = std::move(path); return *this; }
  RunOptions& As(const testing::ScopedUser& who) { user = &who; return *this; }
  RunOptions& AsUnknownUser(uid_t uid) { bare_uid = uid; return *this; }
  RunOptions& ToDevFull() { to_dev_full = true; return *this; }
  RunOptions& ToClosedPipe() { to_closed_pipe = true; return *this; }
};

class CvcliProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared with the other users the tests run as: reachable, and the
    // record file writable.
    ::chmod(work_.Path().c_str(), 0755);
    exchange_ = work_.Path() / "exchange";
    fs::create_directory(exchange_);
    ::chmod(exchange_.c_str(), 0777);
  }

  // Builds one command line from the outside in: setpriv to change the user, a shell to redirect
  // output or ignore SIGPIPE, env to set the variables, then the program. Each wrapper replaces
  // itself with the next by exec, so the status that arrives here is the program's own. The
  // scenario goes in and the record comes out through files, because the fake API runs in another
  // process.
  Outcome Run(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
    const fs::path scenario = exchange_ / "scenario.json";
    const fs::path record = exchange_ / "record.jsonl";
    std::ofstream(scenario) << options.scenario;
    ::chmod(scenario.c_str(), 0644);
    // A test may call Run several times in the same directory; without this, a run could be judged
    // by the calls of the one before.
    fs::remove(record);

    std::vector<std::string> command;
    if (options.user != nullptr || options.bare_uid != 0) {
      const std::string uid = std::to_string(options.user ? options.user->Uid() : options.bare_uid);
      const std::string gid = std::to_string(options.user ? options.user->Gid() : options.bare_uid);
      // Clearing the supplementary groups matters: those of the test process would otherwise stay
      // and could grant access that the chosen user does not have.
      command = {"/usr/bin/setpriv", "--reuid", uid, "--regid", gid, "--clear-groups"};
    }
    // The word "sh" after the script becomes $0, so "$@" is exactly the rest of the command, with
    // spaces and empty arguments intact.
    if (options.to_dev_full)
      command.insert(command.end(), {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
    // A signal ignored by the shell stays ignored across exec, so a write to the closed pipe
    // returns EPIPE instead of killing the program.
    if (options.to_closed_pipe)
      command.insert(command.end(), {"/bin/sh", "-c", "trap '' PIPE; exec \"$@\"", "sh"});
    // env takes its options before the assignments.
    command.push_back("/usr/bin/env");
    if (options.home == "-") command.insert(command.end(), {"-u", "HOME"});
    if (!options.home.empty() && options.home != "-") command.push_back("HOME=" + options.home);
    command.push_back(std::string(testing::fake_cv_api::kScenarioVariable) + "=" +
                      scenario.string());
    command.push_back(std::string(testing::fake_cv_api::kRecordVariable) + "=" + record.string());
    command.push_back(CVCLI_FAKE);
    command.insert(command.end(), arguments.begin(), arguments.end());

    Outcome outcome;
    outcome.status = options.to_closed_pipe ? RunIntoClosedPipe(command)
                                            : testing::RunProgram(command, &outcome.output);
    outcome.calls = testing::fake_cv_api::ReadRecord(record);
    return outcome;
  }

  fs::path SystemLogs() const { return root_ / "/var/log/corvane"; }

  testing::TempRoot root_;
  testing::TempDir work_;
  fs::path exchange_;
};

// The library is initialised, with logging already set up, before anything
// else and de-initialised last; in between at most the one operation.
void ExpectLibraryAround(const Outcome& outcome, const std::vector<std::string>& operations) {
  std::vector<std::string> expected = {"CV_InitLibrary"};
  expected.insert(expected.end(), operations.begin(), operations.end());
  expected.push_back("CV_DeinitLibrary");
  EXPECT_EQ(outcome.CallNames(), expected);
  // EXPECT_EQ does not leave the function when it fails, and front() on an empty vector is
  // undefined.
  if (!outcome.calls.empty()) {
    EXPECT_EQ(outcome.calls.front()["logging"], Json::Value(true));
  }
}

TEST_F(CvcliProgramTest, Dispatch) {
  const Outcome banner = Run({});
  EXPECT_EQ(banner.status, 0);
  testing::ExpectGolden("banner.txt", banner.output);
  ExpectLibraryAround(banner, {});

  struct Case {
    std::vector<std::string> arguments;
    std::string scenario;
    std::string output;  // "banner" for the usage banner
    bool output_is_prefix;
    // A process hands only the low eight bits of its status to its parent, so an operation result
    // of -1 is seen as 255.
    int status;
    std::string operation;  // [name, [arguments]], or empty for none
  } cases[] = {
      {{"help"}, "{}", "banner", false, 0, ""},
      {{"st"}, "{}", "", false, 0, R"(["Status", []])"},
      {{"status"}, R"({"answers": {"Status": {"result": 1}}})", "", false, 1, R"(["Status", []])"},
      {{"status"}, R"({"answers": {"Status": {"result": -1}}})", "", false, 255,
       R"(["Status", []])"},
      {{"login", "a@b.c"}, R"({"answers": {"Login": {"result": -1}}})", "", false, 255,
       R"(["Login", ["a@b.c"]])"},
      {{"Status"}, "{}", "ERROR: Unknown command Status\n", false, 1, ""},
      {{"--help"}, "{}", "ERROR: Unknown command --help\n", false, 1, ""},
      {{"-h"}, "{}", "ERROR: Unknown command -h\n", false, 1, ""},
      {{""}, "{}", "ERROR: Unknown command \n", false, 1, ""},
      {{"show-local", "--verbose", "--no-invites"}, "{}", "", false, 0,
       R"(["ShowComputers", ["local", true, true, false, true, true]])"},
      {{"whoami", "x"}, "{}",
       "ERROR: No arguments expected.\nwhoami: Show the current account ID.\nUsage: whoami\n    \n",
       false, 1, ""},
      {{"show-remote", "x"}, "{}", "ERROR: extra arguments detected.\n", false, 1, ""},
      {{"set-proxy-settings", "--p=1"}, "{}",
       "ERROR: multiple matches to option --p=1 (--port, --passwd)\n"
       "set-proxy-settings (spx): Set the new proxy settings.\n",
       true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.arguments));
    const Outcome outcome = Run(c.arguments, RunOptions().Scenario(c.scenario));
    EXPECT_EQ(outcome.status, c.status);
    if (c.output == "banner") {
      EXPECT_EQ(outcome.output, banner.output);
    } else if (c.output_is_prefix) {
      EXPECT_TRUE(outcome.output.starts_with(c.output)) << outcome.output;
    } else {
      EXPECT_EQ(outcome.output, c.output);
    }
    if (c.operation.empty()) {
      ExpectLibraryAround(outcome, {});
    } else {
      const Json::Value operation = Parse(c.operation);
      ExpectLibraryAround(outcome, {operation[0].asString()});
      // With one operation the record is init, operation, deinit, so index 1 is the operation. Any
      // other size has already failed in ExpectLibraryAround, and the index might not exist.
      if (outcome.calls.size() == 3) {
        EXPECT_EQ(outcome.calls[1]["args"], operation[1]);
      }
    }
  }
}

// The program refuses every wrong use as the command classes do: the same
// text, status 1, and the library only started and ended around it.
TEST_F(CvcliProgramTest, WrongUseCallsNothingButInitAndDeinit) {
  testing::RecordingOperations operations;
  for (const testing::WrongUseCase& c : testing::WrongUseCases()) {
    SCOPED_TRACE(Join(c.arguments));
    std::string help;
    if (c.help) {
      testing::MemoryOutput out;
      // The help text is produced in this process by the command class itself, so a case needs
      // only its message and the command whose help follows it.
      cli::CCommandLineVeltrix(operations, out.File()).PrintCommandHelp(c.help);
      help = out.Text();
    }
    const Outcome outcome = Run(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.output, c.message + help);
    ExpectLibraryAround(outcome, {});
  }
}

TEST_F(CvcliProgramTest, LogFileOfRootIsInTheSystemLogDirectory) {
  const Outcome outcome = Run({"st"});
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  const std::string log = ReadFile(SystemLogs() / "cli.log");
  EXPECT_NE(log.find("cvcli st\n"), std::string::npos) << log;
  EXPECT_NE(log.find("exit status 0\n"), std::string::npos) << log;
  // A missing text would give npos, the largest value, and could slip through here; the two checks
  // above rule that out.
  EXPECT_LT(log.find("cvcli st\n"), log.find("exit status 0\n"));

  const Outcome failed =
      Run({"status"}, RunOptions().Scenario(R"({"answers": {"Status": {"result": -1}}})"));
  EXPECT_EQ(failed.status, 255);
  EXPECT_NE(ReadFile(SystemLogs() / "cli.log").find("exit status 255\n"), std::string::npos);
}

TEST_F(CvcliProgramTest, AFullLogFileIsRotatedOnce) {
  fs::create_directories(SystemLogs());
  // One start with a log of 1048576 bytes must move each file up by one: cli.log to cli.1.log,
  // "one" to cli.2.log and "two" to cli.3.log. The old "three" is dropped, and no cli.4.log
  // appears.
  const std::string full(1048576, 'x');
  std::ofstream(SystemLogs() / "cli.log") << full;
  std::ofstream(SystemLogs() / "cli.1.log") << "one";
  std::ofstream(SystemLogs() / "cli.2.log") << "two";
  std::ofstream(SystemLogs() / "cli.3.log") << "three";

  const Outcome outcome = Run({"st"});
  ASSERT_EQ(outcome.status, 0) << outcome.output;
  EXPECT_EQ(ReadFile(SystemLogs() / "cli.1.log"), full);
  EXPECT_EQ(ReadFile(SystemLogs() / "cli.2.log"), "one");
  EXPECT_EQ(ReadFile(SystemLogs() / "cli.3.log"), "two");
  EXPECT_FALSE(fs::exists(SystemLogs() / "cli.4.log"));
  const std::string log = ReadFile(SystemLogs() / "cli.log");
  EXPECT_NE(log.find("cvcli st\n"), std::string::npos);
  EXPECT_LT(log.size(), 4096u);
}

TEST_F(CvcliProgramTest, TheProxyPasswordReachesNoLogFile) {
  const std::vector<std::vector<std::string>> runs = {
      {"set-proxy-settings", "--enable", "--type=http", "--host=h", "--port=1", "--auth",
       "--user=u", "--passwd=secret"},
      {"spx", "--pa", "secret", "--auth"},                     // the user is missing
      {"spx", "--passw=secret=2", "--p=secret"},               // ambiguous
      {"spx", "--passwd"},                                     // no value at all
  };
  // The outcomes are ignored: whether accepted or refused, each run must log its command line.
  for (const auto& arguments : runs) {
    SCOPED_TRACE(Join(arguments));
    Run(arguments);
  }
  // Abbreviated options are masked as well, even ambiguous ones: "--p" could be --port or
  // --passwd, and its value is hidden all the same. In "--passw=secret=2" everything after the
  // first equals sign goes. A bare "--passwd" has no value to mask and is logged as typed.
  const std::string log = ReadFile(SystemLogs() / "cli.log");
  EXPECT_NE(log.find("cvcli set-proxy-settings --enable --type=http --host=h --port=1 --auth "
                     "--user=u --passwd=*****\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("cvcli spx --pa ***** --auth\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cvcli spx --passw=***** --p=*****\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cvcli spx --passwd\n"), std::string::npos) << log;
  // Searches every regular file under the root, so the password cannot sit unnoticed in a rotated
  // or additional log.
  for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(ReadFile(entry.path()).find("secret"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(CvcliProgramTest, FailedOutputNeverEndsWithStatusZero) {
  // Every write to /dev/full fails with ENOSPC, as on a full disk.
  const Outcome all = Run({"help", "--all"}, RunOptions().ToDevFull());
  EXPECT_EQ(all.status, 1);
  ExpectLibraryAround(all, {});
  EXPECT_NE(ReadFile(SystemLogs() / "cli.log").find("standard output could not be written"),
            std::string::npos);
  // The same on a pipe whose reader has gone, once SIGPIPE is ignored.
  EXPECT_EQ(Run({"help", "--all"}, RunOptions().ToClosedPipe()).status, 1);
  EXPECT_EQ(Run({"help"}, RunOptions().ToClosedPipe()).status, 1);
  // A command that prints nothing has nothing to lose.
  EXPECT_EQ(Run({"st"}, RunOptions().ToDevFull()).status, 0);
  // A failed command keeps its own status.
  EXPECT_EQ(Run({"nosuch"}, RunOptions().ToDevFull()).status, 1);
}

TEST_F(CvcliProgramTest, AnotherUserLogsIntoItsOwnHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  const fs::path home = work_.Path() / "home";
  testing::ScopedUser user(home.string());
  if (!user.Made()) GTEST_SKIP() << "useradd is not available";

  // HOME as given, then none: the user database names the same home.
  for (const std::string& home_variable : {home.string(), std::string("-")}) {
    SCOPED_TRACE(home_variable);
    const Outcome outcome = Run({"st"}, RunOptions().Home(home_variable).As(user));
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    ExpectLibraryAround(outcome, {"Status"});
  }
  const fs::path log = home / ".corvane/logs/cli.log";
  const std::string text = ReadFile(log);
  // Two runs with at least a command line and an exit status line each make four lines, so the
  // second run must have added to the file, not replaced it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n') >= 4, true) << text;
  EXPECT_NE(text.find("cvcli st\n"), std::string::npos);
  struct stat facts {};
  // Root could write into this directory too; the owner shows that the log was created under the
  // user's own id.
  ASSERT_EQ(::stat(log.c_str(), &facts), 0);
  EXPECT_EQ(facts.st_uid, user.Uid());
  EXPECT_FALSE(fs::exists(SystemLogs() / "cli.log"));
}

TEST_F(CvcliProgramTest, WithoutAHomeTheCommandRunsWithoutALogFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change the user id";
  const fs::path shared = "/tmp/.corvane/logs/cli.log";
  // This is a fixed path outside the test's own directories, so the file may already exist for
  // other reasons. The test therefore compares before and after instead of expecting it to be
  // absent.
  const bool shared_existed = fs::exists(shared);
  const std::string shared_before = ReadFile(shared);
  // Gives an id from 3999900001 to 4000000000, which fits an unsigned 32-bit type. Process id
  // 123456, for instance, leaves 23456 and gives 3999976544.
  const uid_t nobody_known = 4000000000u - static_cast<uid_t>(::getpid() % 100000);
  // With a user-database entry the program could find a home there, and the case without a home
  // would not be tested.
  ASSERT_EQ(::getpwuid(nobody_known), nullptr);

  const Outcome outcome = Run({"st"}, RunOptions().Home("-").AsUnknownUser(nobody_known));
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  ExpectLibraryAround(outcome, {"Status"});
  // Nothing in the shared "/tmp" that the path lookup falls back to.
  EXPECT_EQ(fs::exists(shared), shared_existed);
  EXPECT_EQ(ReadFile(shared), shared_before);

  const Outcome usage = Run({}, RunOptions().Home("-").AsUnknownUser(nobody_known));
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.output.starts_with("Frontend for libcv.so\n"));
}

}  // namespace
}  // namespace corvane
