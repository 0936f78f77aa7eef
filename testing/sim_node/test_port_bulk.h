#pragma once

// The test port's stream of bulk transfers, timed inside the process so that
// the pipe's round trips do not count:
//
//   bulk-stream <port> <ep> <size> <depth> <count> <ms>
//       <count> bulk URBs of <size> bytes to the port's device, <depth> of
//       them in flight at once; OUT endpoints send a counting pattern
//       -> "bulk-stream <bytes> <microseconds>"
//          | "bulk-stream status <status> <actual>" | "bulk-stream timeout"
//          | "error <reason>"

#include <string>
#include <vector>

#include "testing/vhci/stand_in_controller.h"

namespace corvane::testing {

// The answer to the command's words (the first one being "bulk-stream").
std::string RunBulkStream(StandInController& controller, const std::vector<std::string>& words);

}  // namespace corvane::testing
