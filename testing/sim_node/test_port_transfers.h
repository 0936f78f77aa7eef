#pragma once

// Test-port commands that move pattern data and interrupt reports through the
// stand-in controller without spelling the bytes out on the line:
//
//   bulk <port> <ep> <length> <seed> <ms>
//       one bulk URB of pseudo-random bytes fixed by <seed> (nothing for
//       lz4 to shrink). OUT (ep without 0x80): <length> pattern bytes of <seed>
//       -> "bulk <status> <actual>"; IN: a <length>-byte buffer, the bytes
//       that came back compared with the same pattern
//       -> "bulk <status> <actual> match" | "bulk <status> <actual> differs <offset>"
//   reports <port> <n> <ms>
//       <n> interrupt URBs of 8 bytes on 0x83, one after the other
//       -> "reports <status> <seq>,<seq>,..." (a report whose padding is
//       wrong shows as "bad"), or "reports timeout <seq>,..."
//   detached <port> <ms>
//       waits until nothing is connected on the port -> "detached" | "detached timeout"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/vhci/stand_in_controller.h"

namespace corvane::testing {

// The answer to `words` when they are one of the commands above; nothing
// when they are some other command.
std::optional<std::string> RunTransferCommand(StandInController& controller,
                                              const std::vector<std::string>& words);

}  // namespace corvane::testing
