#pragma once

#include <gtest/gtest.h>

namespace corvane::testing {

// Enters a network namespace of the program's own when set up (needs root;
// without it the program stays where it is). Threads started afterwards
// inherit it, so it is to be the first environment set up.
::testing::Environment* NewPrivateNetworkEnvironment();

// True when the test program's own network namespace was made (needs root).
bool InPrivateNetwork();

}  // namespace corvane::testing
