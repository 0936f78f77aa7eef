#pragma once

// The test port's view of the payload bytes the simulated node copies
// (test_port.h), for benchmarks that print copies per transfer:
//
//   copies      -> "copies <bytes>": bytes copied with memcpy and memmove in
//                  calls of at least 1 KiB since the program started, all
//                  threads (bench/usb/engine/copy_counter.h)
//                  | "copies uncounted" in a program that counts none

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Makes the command answer with what `count` returns. corvaned-sim calls it
// once at start in builds that count (the counter replaces memcpy for the
// whole program, which the sanitizers' own replacements rule out).
void CountCopiesWith(std::uint64_t (*count)());

// The answer to a "copies" command line (split into words); nullopt for any
// other command.
std::optional<std::string> RunCopiesCommand(const std::vector<std::string>& words);

}  // namespace corvane::testing
