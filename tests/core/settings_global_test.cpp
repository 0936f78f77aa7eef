#include "core/settings_global.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
  std::string Config() const { return ReadFile(root_ / kConfig); }
  std::string Secrets() const { return ReadFile(root_ / kSecrets); }
  void WriteConfig(const std::string& text) const { root_.WriteFile(kConfig, text); }
  struct stat Status(const char* file) const {
    struct stat status {};
    EXPECT_EQ(::stat((root_ / file).c_str(), &status), 0) << file;
    return status;
  }
  std::vector<std::string> DirectoryNames() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "/etc/Quenmark/corvane"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempRoot root_;
};

TEST_F(GlobalTest, MissingFileGivesDefaultsAndFirstWriteHasExactText) {
  EXPECT_EQ(Global::Get("gui_port", "11235"), "11235");
  EXPECT_EQ(Global::Get("wait_device_timeout", 10), 10);
  EXPECT_EQ(Global::Get("gui_host", nullptr), "");
  EXPECT_FALSE(Global::Exists("gui_port"));

  ASSERT_TRUE(Global::Set("gui_port", "5555"));
  EXPECT_EQ(Config(), "{\"gui_port\":\"5555\"}\n");
  EXPECT_EQ(Status(kConfig).st_mode & 07777, 0644u);
  EXPECT_EQ(Global::Get("gui_port", "11235"), "5555");
  // No temporary file stays behind; the lock file does.
  EXPECT_EQ(DirectoryNames(), (std::vector<std::string>{"main.conf", "main.conf.lock"}));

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
    "flag": true, "ratio": 0.1, "nothing": null, "empty": "", "neg": -7
  })");
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {
      {"gui_port", "11235"},  {"users", R"({"a":null,"b":[1,true]})"},
      {"flag", "true"},       {"ratio", "0.1"},
      {"nothing", ""},        {"empty", ""},
      {"neg", "-7"},          {"absent", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(Global::Get(c.key, "default"), c.expected) << c.key;
  EXPECT_TRUE(Global::Exists("nothing"));
  EXPECT_EQ(Global::Get("nothing", 42), 42);
}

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
  WriteConfig("/* note */ {\"z\": 5, \"a\": {\"k\": [1, 2]}, \"m\": true, \"n\": null}");
  ASSERT_TRUE(Global::Set("b", "x"));
  EXPECT_EQ(Config(), R"({"a":{"k":[1,2]},"b":"x","m":true,"n":null,"z":5})" "\n");
  ASSERT_TRUE(Global::Set("z", "6"));
  EXPECT_EQ(Config(), R"({"a":{"k":[1,2]},"b":"x","m":true,"n":null,"z":"6"})" "\n");
}

TEST_F(GlobalTest, FileThatIsNotAConfigurationIsLeftUntouched) {
  for (const std::string& text : std::vector<std::string>{"[1,2]", "   \n", "{\"a\":", "\"text\"", "17"}) {
    WriteConfig(text);
    EXPECT_EQ(Global::Get("a", "def"), "def") << text;
    EXPECT_FALSE(Global::Set("a", "1")) << text;
    EXPECT_EQ(Config(), text);
  }
  // An empty file, in contrast, is an empty configuration.
  WriteConfig("");
  EXPECT_TRUE(Global::Set("a", "1"));
  EXPECT_EQ(Config(), "{\"a\":\"1\"}\n");
}

TEST_F(GlobalTest, WriteFailsWhenTheDirectoryCannotBeMade) {
  root_.WriteFile("/etc/Quenmark", "a file where a directory belongs");
  EXPECT_FALSE(Global::Set("a", "1"));
  EXPECT_EQ(Global::Get("a", "def"), "def");
}

TEST_F(GlobalTest, ReplacementKeepsModeAndOwner) {
  WriteConfig("{}");
  const auto config = root_ / kConfig;
  ASSERT_EQ(::chmod(config.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(Global::Set("a", "1"));
  const auto status = Status(kConfig);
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
  EXPECT_EQ(Secrets(), R"({"proxy_auth":"{\"passwd\":\"s3cret\"}","users":"{}"})" "\n");
  EXPECT_EQ(Status(kSecrets).st_mode & 07777, 0600u);
  EXPECT_EQ(Global::Get("proxy_auth", ""), R"({"passwd":"s3cret"})");
  EXPECT_TRUE(Global::Exists("users"));
}

TEST_F(GlobalTest, SecretsFoundInTheSharedFileAreMovedOutAtTheNextWrite) {
  WriteConfig(R"({"users":{"ann":{}},"proxy_auth":"old","gui_port":"7"})");
  root_.WriteFile(kSecrets, R"({"proxy_auth":"newer"})");
  EXPECT_EQ(Global::Get("users", ""), R"({"ann":{}})");
  EXPECT_EQ(Global::Get("proxy_auth", ""), "newer");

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
  ASSERT_TRUE(Global::Set("gui_port", "8"));
  EXPECT_EQ(Config(), R"({"gui_port":"8","users":"u"})" "\n");
  EXPECT_EQ(Secrets(), "not json");
  EXPECT_EQ(Global::Get("users", ""), "u");
}

TEST_F(GlobalTest, ThreadsWritingAtOnceLoseNothing) {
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
  ASSERT_TRUE(Global::parse_config(Global::def_config_path(), document));
  for (const char* prefix : {"first", "second"}) {
    for (int k = 0; k < kKeys; ++k) {
      const std::string key = prefix + std::to_string(k);
      ASSERT_TRUE(document.isMember(key)) << key;
      EXPECT_EQ(document[key].asString(), std::to_string(k));
    }
  }
}

TEST(GlobalPaths, ConfigurationLivesInTheSystemDataDirectory) {
  TempRoot root;
  EXPECT_EQ(Global::def_config_path(), root / "/etc/Quenmark/corvane/main.conf");
  EXPECT_EQ(Global::def_secret_path(), root / "/etc/Quenmark/corvane/private.conf");
  EXPECT_EQ(GetCorvaneDaemonPort(), "11235");
}

}  // namespace
}  // namespace corvane::Settings
