/*
 * Reads the allocator's statistics with mallinfo2, after a malloc_trim when asked, and answers
 * with two byte totals.
 */
#include "testing/sim_node/test_port_memory.h"

#include <malloc.h>

namespace corvane::testing {

std::optional<std::string> RunMemoryCommand(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "heap") return std::nullopt;
  if (words.size() > 2 || (words.size() == 2 && words[1] != "trim"))
    return "error bad heap command";
  if (words.size() == 2) ::malloc_trim(0);
  // Mapped blocks are counted apart from the arenas, so hblkhd is added to both totals.
  const struct mallinfo2 info = ::mallinfo2();
  return "heap " + std::to_string(info.uordblks + info.hblkhd) + " " +
         std::to_string(info.arena + info.hblkhd);
}

}  // namespace corvane::testing
