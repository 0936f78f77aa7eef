// The whole test program runs in a network namespace of its own, made before
// any test starts: the interface watcher sees only what the tests put there,
// and neither the reachability probe nor a gateway's can leave the machine.

#include "tests/service/private_network.h"

#include <sched.h>

#include <gtest/gtest.h>

#include "tests/peers/netns.h"
#include "tests/support/process.h"

namespace corvane::testing {

namespace {

bool& Entered() {
  static bool entered = false;
  return entered;
}

class PrivateNetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Threads and programs started from here on inherit the namespace.
    if (::unshare(CLONE_NEWNET) != 0) return;
    Entered() = RunProgram({IpProgram(), "link", "set", "lo", "up"}) == 0;
  }
};

}  // namespace

::testing::Environment* NewPrivateNetworkEnvironment() { return new PrivateNetworkEnvironment; }

bool InPrivateNetwork() { return Entered(); }

}  // namespace corvane::testing
