#pragma once

// Shortened delays for a simulated node: tests of a world of nodes cannot
// reach the service's timing tables through a seam, so corvaned-sim takes
// them from its environment before the service starts:
//
//   CORVANE_SIM_TIMINGS="keepdev_node_ms=800,reconnect_give_up_ms=4000"
//
// Session keys are SessionTimings' member names; the transport's are
// reconnect_give_up_ms, forced_stage2_ms and reset_removal_wait_ms.
// settings_sync_ms lengthens the other way: each settings save waits that
// long before its file is flushed, as on a loaded disk.

#include <string>

namespace corvane::testing {

// Applies the list to the process' tables; false (with `error`) on an
// unknown key or a value that is no non-negative number, leaving the tables
// as they were.
bool ApplySimTimings(const std::string& list, std::string& error);

}  // namespace corvane::testing
