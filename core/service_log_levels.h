#pragma once

namespace corvane::Core::Logging {

// Log channels whose levels the service takes from the configuration.
inline constexpr int kServiceChannel = 0;  // "daemon_log_level", default 3
inline constexpr int kEngineChannel = 5;   // "tilousb_log_level", default 0

// Registers the change callbacks that set channel 0 from "daemon_log_level"
// and channel 5 from "tilousb_log_level" whenever the configuration changes.
// Only the service calls it, once, at start-up.
void FollowServiceLogLevels();

// The callback body: re-reads `key` and sets its channel; other keys are
// ignored.
void ApplyServiceLogLevel(const char* key);

}  // namespace corvane::Core::Logging
