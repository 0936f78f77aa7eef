#pragma once

// The test port's stream of bulk transfers, timed inside the process so that
// the pipe's round trips do not count:
//
//   bulk-stream <port>[,<port>...] <ep> <size> <depth> <count> <ms>
//       <count> bulk URBs of <size> bytes to each listed port's device,
//       <depth> of them in flight at once on each; the ports run at the same
//       time, each from its own thread, as several drivers would. OUT
//       endpoints send a counting pattern
//       -> "bulk-stream <bytes> <microseconds>" (all ports' bytes, from the
//          first submission to the last completion)
//          | "bulk-stream status <status> <actual>" | "bulk-stream timeout"
//          | "error <reason>"

#include <string>
#include <vector>

#include "testing/vhci/stand_in_controller.h"

namespace corvane::testing {

// The answer to the command's words (the first one being "bulk-stream").
std::string RunBulkStream(StandInController& controller, const std::vector<std::string>& words);

}  // namespace corvane::testing
