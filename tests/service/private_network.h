#pragma once

namespace corvane::testing {

// True when the test program's own network namespace was made (needs root).
bool InPrivateNetwork();

}  // namespace corvane::testing
