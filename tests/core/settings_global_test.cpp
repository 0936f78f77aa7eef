/*
 * Checks the settings store through its public calls and through the exact text, mode and names of
 * the files it leaves. Settings go to main.conf and secrets such as users and proxy_auth to
 * private.conf, both under a TempRoot that gives a test its own empty tree. The later tests put
 * writers in competition, as threads and as processes, and then break a write off between its
 * files or at a random moment. After such a break FinishInterruptedWrites must run before the
 * settings are read, as it would at a start.
 */
#include "core/settings_global.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

namespace corvane::Settings {
namespace {

using testing::ReadFile;
using testing::TempRoot;

constexpr const char* kConfig = "/etc/Quenmark/corvane/main.conf";
constexpr const char* kSecrets = "/etc/Quenmark/corvane/private.conf";

class GlobalTest : public ::testing::Test {
 protected:
  // TempRoot's own operator/ puts an absolute path below the root; with a plain filesystem path on
  // the left, the absolute right side would replace it.
  std::string Config() const { return ReadFile(root_ / kConfig); }
  std::string Secrets() const { return ReadFile(root_ / kSecrets); }
  void WriteConfig(const std::string& text) const { root_.WriteFile(kConfig, text); }
  struct stat Status(const char* file) const {
    struct stat status {};
    // EXPECT, since ASSERT can only be used in a function that returns void. After a failure the
    // zeroed status is returned.
    EXPECT_EQ(::stat((root_ / file).c_str(), &status), 0) << file;
    return status;
  }
  std::vector<std::string> DirectoryNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "/etc/Quenmark/corvane"))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, and the callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }
  TempRoot root_;
};

TEST_F(GlobalTest, MissingFileGivesDefaultsAndFirstWriteHasExactText) {
  EXPECT_EQ(Global::Get("gui_port", "11235"), "11235");
  EXPECT_EQ(Global::Get("wait_device_timeout", 10), 10);
  // A null default is allowed and reads as empty text.
  EXPECT_EQ(Global::Get("gui_host", nullptr), "");
  EXPECT_FALSE(Global::Exists("gui_port"));

  ASSERT_TRUE(Global::Set("gui_port", "5555"));
  EXPECT_EQ(Config(), "{\"gui_port\":\"5555\"}\n");
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  EXPECT_EQ(Status(kConfig).st_mode & 07777, 0644u);
  EXPECT_EQ(Global::Get("gui_port", "11235"), "5555");
  // No temporary file stays behind; the lock file does.
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{"main.conf", "main.conf.lock"}));

  // Numbers are stored as JSON strings, like text, and the type of the default passed to Get picks
  // how they are read back. Members come out in key order.
  ASSERT_TRUE(Global::Set("tos_accepted", 1));
  ASSERT_TRUE(Global::Set("x_real", 2.5));
  EXPECT_EQ(Config(), "{\"gui_port\":\"5555\",\"tos_accepted\":\"1\",\"x_real\":\"2.5\"}\n");
  EXPECT_EQ(Global::Get("tos_accepted", 0), 1);
  EXPECT_DOUBLE_EQ(Global::Get("x_real", 0.0), 2.5);
}

TEST_F(GlobalTest, ValuesReadAsText) {
  WriteConfig(R"({
    // a hand-edited file
    "gui_port": 11235, "users": {"b": [1, true], "a": null},
    "flag": true, "ratio": 0.1, "nothing": null, "empty": "", "neg": -7,
    "big": 4.4444444444444444e+23
  })");
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {
      {"gui_port", "11235"},  {"users", R"({"a":null,"b":[1,true]})"},
      {"flag", "true"},       {"ratio", "0.1"},
      {"nothing", ""},        {"empty", ""},
      {"neg", "-7"},          {"absent", "default"},
      // A real reads in the number form of 16 significant digits.
      {"big", "4.444444444444444e+23"},
  };
  for (const auto& c : cases) EXPECT_EQ(Global::Get(c.key, "default"), c.expected) << c.key;
  // A null member counts as present. Read as text it gives "" and not the default, as the table
  // shows, but read as an integer it gives the default.
  EXPECT_TRUE(Global::Exists("nothing"));
  EXPECT_EQ(Global::Get("nothing", 42), 42);
}

// Leading blanks and a sign are accepted, and reading stops at the first other character: "12abc"
// gives 12. Text without a number gives 0, not the default, while empty or blank text gives the
// default 77. Values out of range stop at INT_MAX or INT_MIN.
TEST_F(GlobalTest, IntegersReadLikeAStream) {
  WriteConfig(R"({"a":"12abc","b":"abc","c":"","d":"99999999999","e":"   ","f":"-99999999999",)"
              R"("g":" -15 ","h":"+8","i":7})");
  struct Case {
    const char* key;
    int expected;
  } cases[] = {
      {"a", 12}, {"b", 0},  {"c", 77}, {"d", INT_MAX}, {"e", 77}, {"f", INT_MIN},
      {"g", -15}, {"h", 8}, {"i", 7},  {"absent", 77},
  };
  for (const auto& c : cases) EXPECT_EQ(Global::Get(c.key, 77), c.expected) << c.key;
}

TEST_F(GlobalTest, WriteKeepsOtherMembersAndDropsComments) {
  WriteConfig("/* note */ {\"z\": 5, \"a\": {\"k\": [1, 2]}, \"m\": true, \"n\": null, "
              "\"r\": 4.4444444444444444e+23}");
  // The written real keeps its 17 digits, though Get shows the same value with 16.
  ASSERT_TRUE(Global::Set("b", "x"));
  // A real member keeps its value exactly.
  EXPECT_EQ(Config(), R"({"a":{"k":[1,2]},"b":"x","m":true,"n":null,"r":4.4444444444444444e+23,"z":5})" "\n");
  // Replacing a member also replaces its type: the number 5 becomes the string "6".
  ASSERT_TRUE(Global::Set("z", "6"));
  EXPECT_EQ(Config(), R"({"a":{"k":[1,2]},"b":"x","m":true,"n":null,"r":4.4444444444444444e+23,"z":"6"})" "\n");
}

// Such a file reads as the defaults, and nothing that writes settings (the
// service's port, an account's secrets, the start's clean-up) replaces it:
// the operator's text stays to be mended. What is wrong is said with the
// parser's position.
TEST_F(GlobalTest, FileThatIsNotAConfigurationIsLeftUntouchedAndSaysWhy) {
  struct Case {
    const char* text;
    const char* problem;
  } cases[] = {
      {"[1,2]", "its top level is an array, not an object"},
      {"\"text\"", "its top level is a string, not an object"},
      {"17", "its top level is a number, not an object"},
      {"   \n", "Line 2, Column 1: Syntax error: value, object or array expected."},
      {"gui_port = 5555\n", "Line 1, Column 1: Syntax error: value, object or array expected."},
      {"{\"a\":", "Line 1, Column 6: Syntax error: value, object or array expected."},
      {"{\"gui_port\": \"5555\",\n \"server_host\": \"central.test\"\n \"b\": \"1\"}",
       "Line 3, Column 2: Missing ',' or '}' in object declaration"},
      // A message with a second position.
      {"{\"path\": \"C:\\data\"}",
       "Line 1, Column 10: Bad escape sequence in string; See Line 1, Column 15 for detail."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(c.text);
    EXPECT_EQ(Global::ConfigProblem(), c.problem);
    EXPECT_EQ(Global::Get("a", "def"), "def");
    EXPECT_FALSE(Global::Set("a", "1"));
    // These go on to the keys of the private file and to a change that spans both files. Their
    // results are not checked; what counts is that main.conf keeps its text.
    Global::Set("users", "{}");
    Global::SetTogether({{"proxy_settings", "{}"}, {"proxy_auth", "{}"}});
    Global::FinishInterruptedWrites();
    EXPECT_EQ(Config(), c.text);
  }
  // A directory where the file belongs cannot be read at all.
  std::filesystem::remove(root_ / kConfig);
  // The file had to be removed first, as a directory cannot be created over it.
  std::filesystem::create_directory(root_ / kConfig);
  EXPECT_EQ(Global::ConfigProblem(), "Is a directory");
  EXPECT_FALSE(Global::Set("a", "1"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / kConfig));
}

// An empty file or a null is an empty configuration: said too, yet the first
// write fills it, as it creates a missing file, which alone is no problem.
TEST_F(GlobalTest, AnEmptyConfigurationIsSaidAndFilled) {
  // No file has been written yet, so this is the missing file, which is no problem.
  EXPECT_EQ(Global::ConfigProblem(), "");
  for (const char* text : {"", "null\n"}) {
    SCOPED_TRACE(text);
    // Also resets the file that the previous pass filled.
    WriteConfig(text);
    EXPECT_EQ(Global::ConfigProblem(),
              *text ? "its top level is null, not an object" : "it is empty");
    EXPECT_TRUE(Global::Set("a", "1"));
    EXPECT_EQ(Config(), "{\"a\":\"1\"}\n");
    EXPECT_EQ(Global::ConfigProblem(), "");
  }
}

TEST_F(GlobalTest, WriteFailsWhenTheDirectoryCannotBeMade) {
  // A plain file in the path stops the directory from being made even when the test runs as root,
  // whom permission bits would not hold back.
  root_.WriteFile("/etc/Quenmark", "a file where a directory belongs");
  EXPECT_FALSE(Global::Set("a", "1"));
  EXPECT_EQ(Global::Get("a", "def"), "def");
}

TEST_F(GlobalTest, ReplacementKeepsModeAndOwner) {
  WriteConfig("{}");
  const auto config = root_ / kConfig;
  ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
  // Only root may give a file to another user, so the owner is checked just in that case; the mode
  // is checked in both.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(Global::Set("a", "1"));
  const auto status = Status(kConfig);
  // A new file would get 0644, so 0640 shows that the mode was taken over from the old one.
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(status.st_uid, 65534u);
    EXPECT_EQ(status.st_gid, 65534u);
  }
}

TEST_F(GlobalTest, SecretsLiveInTheServiceFile) {
  ASSERT_TRUE(Global::Set("gui_port", "1"));
  ASSERT_TRUE(Global::Set("proxy_auth", R"({"passwd":"s3cret"})"));
  ASSERT_TRUE(Global::Set("users", "{}"));
  EXPECT_EQ(Config(), "{\"gui_port\":\"1\"}\n");
  // The value is itself JSON text stored as a string, hence the escaped quotes; Get below returns
  // it without them.
  EXPECT_EQ(Secrets(), R"({"proxy_auth":"{\"passwd\":\"s3cret\"}","users":"{}"})" "\n");
  EXPECT_EQ(Status(kSecrets).st_mode & 07777, 0600u);
  EXPECT_EQ(Global::Get("proxy_auth", ""), R"({"passwd":"s3cret"})");
  EXPECT_TRUE(Global::Exists("users"));
}

// Until a write happens, secrets in main.conf are still read, but a value in private.conf wins
// over one for the same key in main.conf.
TEST_F(GlobalTest, SecretsFoundInTheSharedFileAreMovedOutAtTheNextWrite) {
  WriteConfig(R"({"users":{"ann":{}},"proxy_auth":"old","gui_port":"7"})");
  root_.WriteFile(kSecrets, R"({"proxy_auth":"newer"})");
  EXPECT_EQ(Global::Get("users", ""), R"({"ann":{}})");
  EXPECT_EQ(Global::Get("proxy_auth", ""), "newer");

  // Writing an unrelated key is enough to trigger the move. "users" arrives in private.conf as the
  // object it was, while the outdated "old" is dropped and does not overwrite "newer".
  ASSERT_TRUE(Global::Set("gui_port", "8"));
  EXPECT_EQ(Config(), "{\"gui_port\":\"8\"}\n");
  EXPECT_EQ(Secrets(), R"({"proxy_auth":"newer","users":{"ann":{}}})" "\n");
  EXPECT_EQ(Status(kSecrets).st_mode & 07777, 0600u);
  EXPECT_EQ(Global::Get("users", ""), R"({"ann":{}})");
}

TEST_F(GlobalTest, SecretsStayWhenTheServiceFileIsUnusable) {
  WriteConfig(R"({"users":"u"})");
  root_.WriteFile(kSecrets, "not json");
  EXPECT_FALSE(Global::Set("proxy_auth", "x"));
  // The public write succeeds, but "users" stays in main.conf: taking it out with nowhere to put
  // it would lose it. The unusable private file is left as it is.
  ASSERT_TRUE(Global::Set("gui_port", "8"));
  EXPECT_EQ(Config(), R"({"gui_port":"8","users":"u"})" "\n");
  EXPECT_EQ(Secrets(), "not json");
  EXPECT_EQ(Global::Get("users", ""), "u");
}

TEST_F(GlobalTest, ThreadsWritingAtOnceLoseNothing) {
  // A write replaces the whole file, so two that overlapped would drop each other's keys. Each
  // thread has its own keys, t0_0 to t3_49, and all 200 must survive.
  constexpr int kThreads = 4, kKeys = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int k = 0; k < kKeys; ++k)
        Global::Set(("t" + std::to_string(t) + "_" + std::to_string(k)).c_str(), k);
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(Global::Get(("t" + std::to_string(t) + "_" + std::to_string(k)).c_str(), -1), k);
  }
}

TEST_F(GlobalTest, TwoProcessesWritingAtOnceLoseNothing) {
  constexpr int kKeys = 1000;
  // Each thread writes only its own element, and both are read after the joins. -1 stands until a
  // program has reported its exit code.
  int status[2] = {-1, -1};
  std::thread writers[2];
  for (int p = 0; p < 2; ++p)
    writers[p] = std::thread([p, &status] {
      status[p] = testing::RunProgram(
          {CONFIG_WRITER_PROGRAM, p == 0 ? "first" : "second", std::to_string(kKeys)});
    });
  for (auto& writer : writers) writer.join();
  ASSERT_EQ(status[0], 0);
  ASSERT_EQ(status[1], 0);
  Json::Value document;
  // One parse serves all 2000 checks, in place of a file read for every key.
  ASSERT_TRUE(Global::parse_config(Global::def_config_path(), document));
  for (const char* prefix : {"first", "second"}) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = prefix + std::to_string(k);
      ASSERT_TRUE(document.isMember(key)) << key;
      EXPECT_EQ(document[key].asString(), std::to_string(k));
    }
  }
}

TEST_F(GlobalTest, StartRemovesOnlyTheTemporariesOfItsOwnWrites) {
  const std::string dir = "/etc/Quenmark/corvane/";
  WriteConfig("{\"gui_port\":\"1\"}\n");
  // The form that is cleaned up: the file's name, ".new." and six letters or digits.
  for (const char* name : {"main.conf.new.Ab12Cd", "private.conf.new.zZ9yY8"})
    root_.WriteFile(dir + name, "{\"half");
  const std::vector<std::string> kept = {
      "main.conf.new.abc",        // not six characters
      "main.conf.new.Ab12Cd7",    // seven
      "main.conf.new.Ab-2Cd",     // not one of mkostemp's characters
      "other.conf.new.Ab12Cd",    // another file's
      "main.conf.old.Ab12Cd",
  };
  for (const auto& name : kept) root_.WriteFile(dir + name, "x");
  // Fits the form by name, but is a directory and so stays.
  std::filesystem::create_directory(root_ / (dir + "main.conf.new.DIRDIR"));
  root_.WriteFile("/target", "mine");
  // A link stays too, and the file it points to must not be touched through it.
  std::filesystem::create_symlink(root_ / "/target", root_ / (dir + "private.conf.new.LinkLk"));

  Global::FinishInterruptedWrites();

  std::vector<std::string> expected = kept;
  // The lock file is new: the test wrote main.conf directly, so it was the clean-up that took the
  // lock.
  expected.insert(expected.end(), {"main.conf", "main.conf.lock", "main.conf.new.DIRDIR",
                                   "private.conf.new.LinkLk"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(DirectoryNames(), expected);
  EXPECT_EQ(ReadFile(root_ / "/target"), "mine");
  EXPECT_EQ(Global::Get("gui_port", ""), "1");
}

// What a writer killed between its two files leaves, and what the next start
// makes of it: the whole new setting when the public half landed, else the
// old one.
TEST_F(GlobalTest, StartSettlesAChangeThatStoppedBetweenItsFiles) {
  struct Case {
    const char* name;
    const char* public_host;  // proxy_settings in main.conf
    const char* before;       // the note's earlier proxy_auth
    const char* host;
    const char* user;         // "" for no stored auth
  } cases[] = {
      {"public half landed", "h2", R"("{\"user\":\"u1\"}")", "h2", "u2"},
      {"public half missing", "h1", R"("{\"user\":\"u1\"}")", "h1", "u1"},
      {"no earlier auth", "h1", "null", "h1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(std::string(R"({"proxy_settings":"{\"host\":\")") + c.public_host + R"(\"}"})");
    // private.conf as it stands after the first half of a change: it already has the new auth u2,
    // along with a note of the public value still to land and the private value from before.
    root_.WriteFile(kSecrets, std::string(R"({"proxy_auth":"{\"user\":\"u2\"}","users":"{}",)") +
                                  R"("unfinished_write":{"public":{"proxy_settings":)" +
                                  R"("{\"host\":\"h2\"}"},"before":{"proxy_auth":)" + c.before +
                                  "}}}");
    // The note's public value is compared with main.conf. If h2 is there, the change is complete
    // and u2 stays. If h1 is still there, the earlier auth comes back: u1, or no auth at all where
    // the note says null.
    Global::FinishInterruptedWrites();
    Json::Value settings, auth;
    EXPECT_TRUE(Core::ParseJson(Global::Get("proxy_settings", ""), settings));
    EXPECT_EQ(settings["host"].asString(), c.host);
    // The result is not checked, because without a stored auth there is nothing to parse; the
    // isObject test below covers that case.
    Core::ParseJson(Global::Get("proxy_auth", ""), auth);
    EXPECT_EQ(auth.isObject() ? auth["user"].asString() : "", c.user);
    // A secret outside the change must come through either way.
    EXPECT_EQ(Global::Get("users", ""), "{}");
    EXPECT_EQ(Secrets().find("unfinished_write"), std::string::npos) << Secrets();
    EXPECT_EQ(Status(kSecrets).st_mode & 07777, 0600u);
  }
}

// A writer of whole proxy settings is killed at random points; every start
// after it must read one complete setting (host and user of one write, the
// old one or the new one) and find no temporary beside the files.
TEST_F(GlobalTest, WriterKilledAtRandomLeavesOneCompleteSetting) {
  constexpr int kRounds = 200;
  // Far more than a writer can count in its few milliseconds, so the ranges of two rounds do not
  // meet and a number tells which round wrote it. The largest start, 200 * 1000000, fits even a
  // 32-bit long.
  constexpr long kPerRound = 1000000;  // the writer of round r writes k = r * kPerRound, ...
  ASSERT_TRUE(Global::SetTogether({{"proxy_settings", R"({"host":"h0"})"},
                                   {"proxy_auth", R"({"user":"u0"})"}}));
  std::mt19937 random(std::random_device{}());
  // Matches h0 and u0 written above, the setting to expect if the first writer dies before it has
  // changed anything.
  long last = 0;
  int recovered = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string start = std::to_string(round * kPerRound);
    char* argv[] = {const_cast<char*>(CONFIG_WRITER_PROGRAM), const_cast<char*>("together"),
                    const_cast<char*>(start.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // Between 0 and just under 20 ms, so the kill can hit the writer while it starts as well as in
    // the middle of a write.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waits until the process is really gone, so nothing changes the files while they are
    // inspected.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);

    const auto names = DirectoryNames();
    // Counted before FinishInterruptedWrites, which removes both signs: a temporary file or the
    // note in private.conf. The bool adds 0 or 1.
    recovered += std::any_of(names.begin(), names.end(), [](const std::string& name) {
      return name.find(".new.") != std::string::npos;
    }) || Secrets().find("unfinished_write") != std::string::npos;
    Global::FinishInterruptedWrites();

    Json::Value settings, auth;
    ASSERT_TRUE(Core::ParseJson(Global::Get("proxy_settings", ""), settings)) << round;
    ASSERT_TRUE(Core::ParseJson(Global::Get("proxy_auth", ""), auth)) << round;
    const std::string host = settings["host"].asString(), user = auth["user"].asString();
    ASSERT_FALSE(host.empty()) << round;
    // Without their first letter both must carry the same number: h3000012 goes with u3000012. A
    // difference would mean halves of two writes.
    ASSERT_EQ(host.substr(1), user.substr(1)) << "round " << round;
    const long k = std::stol(host.substr(1));
    // Either this round's writer completed nothing and the previous setting stands, or the number
    // is from its own range. Anything else would be a setting that had already been replaced.
    ASSERT_TRUE(k == last || k >= round * kPerRound) << "round " << round << ": " << host;
    last = k;
    for (const auto& name : DirectoryNames())
      ASSERT_EQ(name.find(".new."), std::string::npos) << "round " << round << ": " << name;
    ASSERT_EQ(Secrets().find("unfinished_write"), std::string::npos) << round;
  }
  // How often a kill landed inside a write (for the log; it depends on the machine).
  RecordProperty("rounds_with_something_to_settle", recovered);
  std::printf("%d of %d kills left a temporary or an unfinished change\n", recovered, kRounds);
}

TEST(GlobalPaths, ConfigurationLivesInTheSystemDataDirectory) {
  TempRoot root;
  EXPECT_EQ(Global::def_config_path(), root / "/etc/Quenmark/corvane/main.conf");
  EXPECT_EQ(Global::def_secret_path(), root / "/etc/Quenmark/corvane/private.conf");
  // The root holds no configuration, so this is the default port, given as text.
  EXPECT_EQ(GetCorvaneDaemonPort(), "11235");
}

}  // namespace
}  // namespace corvane::Settings
