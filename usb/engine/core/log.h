#pragma once

#include "core/logging.h"

// The engine's log: syslog levels (3 error, 4 warning, 5 notice, 6 info,
// 7 debug). In service mode every line goes to the service logger on channel 5
// under the tag "tilousb"; standalone mode (tools only) writes to stdout.
namespace Log {

constexpr int kChannel = 5;

void printf(int level, const char* format, ...) CV_PRINTF_FORMAT(2, 3);
void vprintf(int level, const char* format, va_list arguments) CV_PRINTF_FORMAT(2, 0);
bool init(int level, bool standalone);
void setLevel(int level);
int getLevel();

// Whether a line of `level` would be written: callers that build costly
// arguments ask first.
bool enabled(int level);

// The service level (1 error .. 4 debug) that an engine level reaches.
int toServiceLevel(int level);

}  // namespace Log

namespace tilo::impl {

// Both switches follow the key "tilousb_log_trace_urb", read once per process.
bool trace_urb();
bool trace_stream();

}  // namespace tilo::impl
