// The test port's background stream, the simulated device's request log and
// the heap figures, in process against the engine rig (the two nodes' link,
// in memory).
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

#include "testing/engine_rig/engine_rig.h"
#include "testing/sim_node/test_port.h"
#include "tests/support/sanitizer.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

using testing::SimTestPort;

class SimPortStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(rig_.start(&why)) << why;
    port_ = std::make_unique<SimTestPort>(rig_.controller(), dir_.Path());
    ASSERT_EQ(port_->Run("enumerated 1 30000").rfind("enumerated " + P(), 0), 0u);
  }
  static std::string P() { return std::to_string(tilo::testing::EngineRig::kPort); }

  tilo::testing::EngineRig rig_;
  testing::TempDir dir_;
  std::unique_ptr<SimTestPort> port_;
};

TEST_F(SimPortStreamTest, NumberedMessagesComeBackWholeAndTheDeviceLogsEachOnce) {
  EXPECT_EQ(port_->Run("devlog on"), "devlog on");
  EXPECT_EQ(port_->Run("devlog"), "devlog 0 -");
  ASSERT_EQ(port_->Run("stream start " + P() + " 1000 4 30000"), "stream started");
  EXPECT_EQ(port_->Run("stream start " + P() + " 1000 4 30000"), "error a stream runs");
  const std::string waited = port_->Run("stream wait 200 60000");
  EXPECT_EQ(waited.rfind("stream running ", 0), 0u) << waited;
  const std::string stopped = port_->Run("stream stop 60000");
  ASSERT_EQ(stopped.rfind("stream stopped ", 0), 0u) << stopped;
  ASSERT_EQ(stopped.substr(stopped.size() - 2), " -") << stopped;
  const std::string count = stopped.substr(15, stopped.size() - 17);
  EXPECT_GE(std::stoul(count), 200u);
  EXPECT_EQ(port_->Run("stream status"), stopped);
  EXPECT_EQ(port_->Run("devlog"), "devlog " + count + " 1-" + count);
  EXPECT_EQ(port_->Run("devlog off"), "devlog off");
  EXPECT_EQ(port_->Run("devlog"), "devlog 0 -");
}

TEST_F(SimPortStreamTest, ReportsAMessageThatDoesNotComeBackAsSent) {
  // A stray message in the loopback FIFO: message 1's IN returns it instead.
  const std::string stray = "urb " + P() + " 3 0x01 0 0 0 0 0 " + std::string(16, '0') + " 10000";
  ASSERT_EQ(port_->Run(stray), "urb 0 8 -");
  ASSERT_EQ(port_->Run("stream start " + P() + " 8 1 30000"), "stream started");
  EXPECT_EQ(port_->Run("stream wait 1 60000"),
            "stream failed 0 message 1 IN came back as message 0");
}

TEST_F(SimPortStreamTest, RefusesBadCommands) {
  const struct {
    std::string line, answer;
  } cases[] = {
      {"stream status", "error no stream"},
      {"stream", "error bad stream command"},
      {"stream start " + P() + " 7 1 1000", "error bad stream settings"},  // no room for the number
      {"stream start " + P() + " 64 0 1000", "error bad stream settings"},
      {"stream start 0 64 1 1000", "error bad stream settings"},
      {"stream wait x 10", "error bad stream command"},
      {"stream stop", "error bad stream command"},
      {"devlog maybe", "error bad devlog command"},
      {"heap maybe", "error bad heap command"},
  };
  for (const auto& c : cases) EXPECT_EQ(port_->Run(c.line), c.answer) << c.line;
}

// What the process's allocator has handed out lies within what it holds,
// given back or not. (A sanitizer's own allocator tells the C library's
// figures nothing: they stay 0.)
TEST_F(SimPortStreamTest, TellsTheHeapInUseWithinWhatTheAllocatorHolds) {
  const bool own_allocator = testing::kUnderAddressSanitizer || testing::kUnderThreadSanitizer;
  for (const char* line : {"heap", "heap trim"}) {
    std::istringstream answer(port_->Run(line));
    std::string word;
    long long in_use = -1, held = -1;
    ASSERT_TRUE(answer >> word >> in_use >> held) << line;
    EXPECT_EQ(word, "heap");
    if (!own_allocator) {
      EXPECT_GT(in_use, 0) << line;
    }
    EXPECT_GE(in_use, 0) << line;
    EXPECT_LE(in_use, held) << line;
  }
}

}  // namespace
}  // namespace corvane
