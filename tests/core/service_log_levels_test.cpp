#include "core/service_log_levels.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/settings_global.h"
#include "tests/support/temp_root.h"

namespace corvane::Core::Logging {
namespace {

constexpr const char* kConfig = "/etc/Quenmark/corvane/main.conf";

// Counts the calls of a key registered after the log-level keys; its callback
// runs after theirs in the same pass (keys are served in ascending order).
class Marker {
 public:
  void Register() {
    Settings::Global::Notify("zz_marker", [this](const char*) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++calls_;
      changed_.notify_all();
    });
  }
  bool WaitFor(int calls) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= calls; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
};

// The only test of this binary that starts the process-wide notifier, so it
// watches this test's root.
TEST(ServiceLogLevelsTest, ChannelsFollowTheConfiguration) {
  testing::TempRoot root;

  // Without a file both keys give their defaults.
  SetLevel(kVerbose, kServiceChannel);
  SetLevel(kVerbose, kEngineChannel);
  ApplyServiceLogLevel("daemon_log_level");
  ApplyServiceLogLevel("tilousb_log_level");
  ApplyServiceLogLevel("gui_log_level");
  EXPECT_EQ(GetLevel(kServiceChannel), 3);
  EXPECT_EQ(GetLevel(kEngineChannel), 0);

  FollowServiceLogLevels();
  // Callbacks stay registered for the life of the process, and the watcher
  // still reports the root's removal after the test, even while the process
  // exits: the marker is never destroyed.
  static Marker& marker = *new Marker;
  marker.Register();

  root.WriteFile(kConfig, R"({"daemon_log_level":"5","tilousb_log_level":4,"zz_marker":"1"})");
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_EQ(GetLevel(kServiceChannel), 5);
  EXPECT_EQ(GetLevel(kEngineChannel), 4);

  // A write through the store; the engine key disappears and falls back.
  root.WriteFile(kConfig, R"({"daemon_log_level":"1"})");
  ASSERT_TRUE(Settings::Global::Set("zz_marker", "2"));
  ASSERT_TRUE(marker.WaitFor(2));
  EXPECT_EQ(GetLevel(kServiceChannel), 1);
  EXPECT_EQ(GetLevel(kEngineChannel), 0);
}

}  // namespace
}  // namespace corvane::Core::Logging
