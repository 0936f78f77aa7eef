#pragma once

// The test port's view of the simulated node's heap (test_port.h), to tell
// memory the service holds from memory its allocator keeps:
//
//   heap        -> "heap <in use> <held>": bytes the allocator has handed
//                  out and not had back, and bytes it holds from the system
//                  for that (its arenas and mapped blocks)
//   heap trim   -> the same after the allocator gave every free page it can
//                  back to the system (malloc_trim)

#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// The answer to a "heap ..." command line (split into words); nullopt for
// any other command.
std::optional<std::string> RunMemoryCommand(const std::vector<std::string>& words);

}  // namespace corvane::testing
