// What the stand-in's readers take: each line once, in order within a kind,
// without passing over lines of other kinds.
#include <gtest/gtest.h>

#include "tests/service/central_stand_in.h"

namespace corvane::testing {
namespace {

using ms = std::chrono::milliseconds;

TEST(CentralStandInReading, ALineOfOneKindWaitsWhileAnotherKindIsTaken) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  // Printed: "DONE set", "DONE drop".
  ASSERT_TRUE(central.Set("hello", "on"));
  ASSERT_TRUE(central.Do("drop"));
  EXPECT_EQ(central.Next("DONE drop"), "DONE drop");
  // The earlier line of the other kind is still there, and taken once.
  EXPECT_EQ(central.Next("DONE set"), "DONE set");
  EXPECT_EQ(central.Next("DONE set", ms(100)), "");
  // Quiet counts from the last line taken on.
  EXPECT_TRUE(central.QuietFor("DONE set", ms(100)));
  ASSERT_TRUE(central.Set("hello", "on"));
  EXPECT_FALSE(central.QuietFor("DONE set", ms(100)));

  // Printed after the two above: "DONE set" (just now), "DONE drop", "DONE set".
  ASSERT_TRUE(central.Do("drop"));
  ASSERT_TRUE(central.Set("hello", "on"));
  EXPECT_EQ(central.Next("DONE drop"), "DONE drop");
  central.SkipToLastTaken();
  EXPECT_EQ(central.Next("DONE set"), "DONE set");  // the one after the drop
  EXPECT_EQ(central.Next("DONE set", ms(100)), "");

  ASSERT_TRUE(central.Do("drop"));
  central.Skip();
  EXPECT_EQ(central.Next("DONE drop", ms(100)), "");
}

}  // namespace
}  // namespace corvane::testing
