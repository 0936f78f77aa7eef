#include <gtest/gtest.h>

#include "tests/support/process.h"

using corvane::testing::RunProgram;

TEST(MainLoop, StopMainEndsRunMainWithItsCode) {
  EXPECT_EQ(RunProgram({MAIN_LOOP_PROGRAM, "stop", "7"}), 7);
  EXPECT_EQ(RunProgram({MAIN_LOOP_PROGRAM, "stop", "0"}), 0);
}

TEST(MainLoop, FirstOperationIdOfAProcessIsOne) {
  std::string output;
  ASSERT_EQ(RunProgram({MAIN_LOOP_PROGRAM, "first-id"}, &output), 0);
  EXPECT_EQ(output, "1\n");
}

// Loops' threads carry their loop's name for top and perf, cut to the
// kernel's 15 bytes; the main thread keeps the program's own, which ps and
// pidof go by.
TEST(MainLoop, LoopThreadsTakeTheLoopsNameButTheMainThreadKeepsTheProgramsName) {
  std::string output;
  ASSERT_EQ(RunProgram({MAIN_LOOP_PROGRAM, "names"}, &output), 0);
  EXPECT_EQ(output, "wl:conn_id:1234\nmain_loop_progr\n");
}
