#include "core/settings_notifier.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "core/settings_global.h"
#include "tests/support/temp_root.h"

namespace corvane::Settings {
namespace {

using namespace std::chrono_literals;

// Counts callbacks per key and lets the test wait for one.
class Calls {
 public:
  Notifier::Callback For() {
    return [this](const char* key) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++counts_[key];
      changed_.notify_all();
    };
  }
  bool WaitFor(const std::string& key, int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return counts_[key] >= count; });
  }
  int Count(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> counts_;
};

class NotifierTest : public ::testing::Test {
 protected:
  NotifierTest() : config_(dir_.Path() / "main.conf") {}

  void EditInPlace(const std::string& text) {
    std::ofstream out(config_, std::ios::trunc);
    out << text;
  }
  void Replace(const std::string& text) {
    const auto temporary = dir_.Path() / "elsewhere.tmp";
    { std::ofstream(temporary) << text; }
    std::filesystem::rename(temporary, config_);
  }
  // Every event before this one has been handled once "sentinel" reports.
  void Settle(int round) {
    EditInPlace("{\"sentinel\":\"" + std::to_string(round) + "\"}");
    ASSERT_TRUE(calls_.WaitFor("sentinel", round));
  }

  testing::TempDir dir_;
  std::filesystem::path config_;
  Calls calls_;
};

TEST_F(NotifierTest, FiresOnceForAnEditInPlaceAndOnceForAReplacement) {
  // main.conf does not exist yet.
  Notifier notifier(config_);
  notifier.Register("daemon_log_level", calls_.For());
  notifier.Register("sentinel", calls_.For());

  EditInPlace(R"({"daemon_log_level":"4"})");
  ASSERT_TRUE(calls_.WaitFor("daemon_log_level", 1));
  // Nothing else for it, while the sentinel shows the watcher went on.
  EditInPlace(R"({"daemon_log_level":"4","sentinel":"1"})");
  ASSERT_TRUE(calls_.WaitFor("sentinel", 1));
  EXPECT_EQ(calls_.Count("daemon_log_level"), 1);

  Replace(R"({"daemon_log_level":"5","sentinel":"1"})");
  ASSERT_TRUE(calls_.WaitFor("daemon_log_level", 2));
  // The watch survives the replacement: an edit of the new file is seen.
  EditInPlace(R"({"daemon_log_level":"5","sentinel":"2"})");
  ASSERT_TRUE(calls_.WaitFor("sentinel", 2));
  EXPECT_EQ(calls_.Count("daemon_log_level"), 2);
  EditInPlace(R"({"daemon_log_level":"3","sentinel":"2"})");
  ASSERT_TRUE(calls_.WaitFor("daemon_log_level", 3));
}

TEST_F(NotifierTest, WritesOfTheStoreAreSeen) {
  Notifier notifier(config_);
  notifier.Register("tilousb_log_level", calls_.For());
  notifier.Register("proxy_auth", calls_.For());
  ASSERT_TRUE(Global::write_json(config_, "tilousb_log_level", "2"));
  ASSERT_TRUE(calls_.WaitFor("tilousb_log_level", 1));
  // A secret key is watched in the service's own file.
  ASSERT_TRUE(Global::write_json(config_, "proxy_auth", "{}"));
  ASSERT_TRUE(calls_.WaitFor("proxy_auth", 1));
  EXPECT_EQ(calls_.Count("tilousb_log_level"), 1);
}

TEST_F(NotifierTest, FirstPassReportsKeysWithValuesAndRemovalIsReportedOnce) {
  EditInPlace(R"({"a":"1","b":""})");
  Notifier notifier(config_);
  notifier.Register("a", calls_.For());
  notifier.Register("b", calls_.For());
  notifier.Register("sentinel", calls_.For());
  EditInPlace(R"({"a":"1","b":"","sentinel":"1"})");
  ASSERT_TRUE(calls_.WaitFor("sentinel", 1));
  EXPECT_EQ(calls_.Count("a"), 1);  // unchanged, but new to the notifier
  EXPECT_EQ(calls_.Count("b"), 0);  // "" never differs from the start value
  Settle(2);                        // removes "a" and "b"
  EXPECT_EQ(calls_.Count("a"), 2);
  Settle(3);
  EXPECT_EQ(calls_.Count("a"), 2);
  EXPECT_EQ(calls_.Count("b"), 0);
}

TEST_F(NotifierTest, TextThatDoesNotParseCallsNothing) {
  Notifier notifier(config_);
  notifier.Register("a", calls_.For());
  notifier.Register("sentinel", calls_.For());
  EditInPlace(R"({"a":"1",)");
  Settle(1);
  EXPECT_EQ(calls_.Count("a"), 0);
  // A later registration replaces the callback and restarts from "".
  Calls other;
  notifier.Register("a", other.For());
  EditInPlace(R"({"a":"1"})");
  ASSERT_TRUE(other.WaitFor("a", 1));
  EXPECT_EQ(calls_.Count("a"), 0);
}

}  // namespace
}  // namespace corvane::Settings
