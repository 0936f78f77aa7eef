#pragma once

// The test port's view of the simulated devices' request logs (test_port.h),
// for a node whose usbfs is the simulated one:
//
//   devlog on | devlog off   every simulated device starts (empty) or stops
//                            its request log -> "devlog on|off"
//   devlog                   -> "devlog <count> <runs>": the numbers that
//                            the logged bulk OUT transfers begin with (64-bit
//                            little-endian), in the order the devices took
//                            them, written as runs "a-b" of consecutive
//                            ascending numbers separated by ","; "-" when
//                            none. Every number once and in order shows as
//                            one run. Past the first runs a device keeps
//                            (usb::RequestLog::kKeptRuns), the answer ends
//                            in ",+<n>": n more runs began.

#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// The answer to a "devlog ..." command line (split into words); nullopt for
// any other command.
std::optional<std::string> RunDeviceLogCommand(const std::vector<std::string>& words);

}  // namespace corvane::testing
