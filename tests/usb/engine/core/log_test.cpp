/*
 * Checks which lines the engine's log calls leave on its channel of the logging service, and how
 * tilo::run reports its start, stop and handler exceptions there. The fixture empties the shared
 * capture and sets the channel to debug, then a test logs or runs an io_context and compares the
 * captured text.
 */
#include "usb/engine/core/log.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "usb/engine/core/run.h"

namespace Logging = corvane::Core::Logging;

namespace {

// Tests can lower the channel level, so it is set again before each one along with clearing the
// lines.
struct EngineChannel : ::testing::Test {
  // Writers stay registered for the whole program, so all tests share one.
  tilo::testing::EngineLogCapture& capture = tilo::testing::EngineLogCapture::Get();
  void SetUp() override {
    capture.Clear();
    Logging::SetLevel(Logging::kDebug, Log::kChannel);
  }
};

}  // namespace

// Several engine levels share one service level: 0 and 3 both arrive as 1, and 5 and 6 both as 3.
TEST_F(EngineChannel, SyslogLevelsReachTheServiceLevels) {
  const struct {
    int engine;
    const char* expected;
  } cases[] = {{0, "1|tilousb|m0"}, {3, "1|tilousb|m3"}, {4, "2|tilousb|m4"},
               {5, "3|tilousb|m5"}, {6, "3|tilousb|m6"}, {7, "4|tilousb|m7"}};
  for (const auto& c : cases) Log::printf(c.engine, "m%d", c.engine);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].expected);
}

TEST_F(EngineChannel, ChannelLevelFiltersAndIsReadPerCall) {
  Logging::SetLevel(Logging::kInfo, Log::kChannel);
  Log::printf(7, "hidden debug");
  Log::printf(6, "shown info");
  Logging::SetLevel(Logging::kDebug, Log::kChannel);
  Log::printf(7, "now debug");
  EXPECT_FALSE(capture.Contains("hidden"));
  EXPECT_TRUE(capture.Contains("3|tilousb|shown info"));
  EXPECT_TRUE(capture.Contains("4|tilousb|now debug"));
}

TEST_F(EngineChannel, SetLevelRefusesOutOfRange) {
  Log::setLevel(8);
  Log::setLevel(-1);
  Log::setLevel(7);
  EXPECT_TRUE(capture.Contains("1|tilousb|Cannot set log level, value 8 out of range"));
  EXPECT_TRUE(capture.Contains("1|tilousb|Cannot set log level, value -1 out of range"));
  EXPECT_TRUE(capture.Contains("3|tilousb|Log level set to 'debug'"));
}

// The reverse mapping picks the most verbose engine level that still passes, so service level 3
// gives 6, not 5. It reads channel 0, not the engine channel.
TEST(EngineLogLevel, ServiceChannelZeroInEngineNumbering) {
  const int expected[] = {0, 3, 4, 6, 7, 7};
  for (int service = 0; service <= 5; ++service) {
    Logging::SetLevel(service, 0);
    EXPECT_EQ(Log::getLevel(), expected[service]) << service;
  }
}

TEST_F(EngineChannel, RunSurvivesAThrowingHandler) {
  boost::asio::io_context service;
  int served = 0;
  boost::asio::post(service, [&] { throw std::runtime_error("handler failed"); });
  boost::asio::post(service, [&] { ++served; });
  // The exception is logged and the loop goes on to the second handler. The call returns once no
  // work is left.
  tilo::run(service, {}, "io:test");
  EXPECT_EQ(served, 1);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "4|tilousb|io:test started");
  EXPECT_EQ(lines[1], "1|tilousb|exception(io:test): handler failed");
  EXPECT_EQ(lines[2], "4|tilousb|io:test stopped");
}

TEST_F(EngineChannel, RunWithKeepRunningFalseServesNothing) {
  boost::asio::io_context service;
  bool ran = false;
  boost::asio::post(service, [&] { ran = true; });
  // The predicate is asked before the first handler runs, so the posted work is not served, yet
  // both the start and stop lines are written.
  tilo::run(service, [] { return false; }, "io:idle");
  EXPECT_FALSE(ran);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"4|tilousb|io:idle started", "4|tilousb|io:idle stopped"}));
}
