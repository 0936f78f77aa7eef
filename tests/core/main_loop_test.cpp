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
