#include "tests/service/session_fixture.h"

namespace {

// Once per test program: the logout callback of every session runs there.
const auto* const kMainLoop =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::MainLoopEnvironment);

}  // namespace
