#pragma once

namespace corvane::testing {

// A free TCP port on 127.0.0.1, below the kernel's ephemeral range.
int FreeLoopbackPort();

}  // namespace corvane::testing
