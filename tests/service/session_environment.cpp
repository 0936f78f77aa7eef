#include "tests/service/private_network.h"
#include "tests/service/session_fixture.h"

namespace {

// Once per test program, in this order: the program's own network, then the
// main loop (its thread in that network), where every session's logout runs.
const auto* const kPrivateNetwork =
    ::testing::AddGlobalTestEnvironment(corvane::testing::NewPrivateNetworkEnvironment());
const auto* const kMainLoop =
    ::testing::AddGlobalTestEnvironment(new corvane::testing::MainLoopEnvironment);

}  // namespace
