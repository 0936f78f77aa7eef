/*
 * Answers "copies" by calling the function that CountCopiesWith stored, or with "copies uncounted"
 * while none is stored.
 */
#include "testing/sim_node/test_port_copies.h"

#include <atomic>

namespace corvane::testing {

namespace {

std::atomic<std::uint64_t (*)()> g_count{nullptr};

}  // namespace

void CountCopiesWith(std::uint64_t (*count)()) { g_count.store(count); }

std::optional<std::string> RunCopiesCommand(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "copies") return std::nullopt;
  if (words.size() != 1) return "error usage: copies";
  // Loaded once, so the null test and the call use the same pointer.
  const auto count = g_count.load();
  if (count == nullptr) return "copies uncounted";
  return "copies " + std::to_string(count());
}

}  // namespace corvane::testing
