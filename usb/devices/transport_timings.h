#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::USB {

// The USB transport's fixed waits and limits, in one place so tests can
// shorten them.
struct TransportTimings {
  std::int64_t forcedStage2Ms = 10000;      // termination stage 2 without the driver's answer
  std::int64_t resetRemovalWaitMs = 10000;  // virtual device removal on a reset packet
  std::int64_t reconnectGiveUpMs = 180000;  // keep-device wait for a new link
  std::size_t sentStoreCeiling = 256u << 20;  // unacknowledged bytes kept for a replay
};

// How long a shared device may stay away before its connection ends: the
// "wait_device_timeout" setting in seconds (10 when missing or negative).
std::int64_t WaitDeviceTimeoutMs();

// The process-wide table; read when a wait starts.
TransportTimings GetTransportTimings();
// Returns the previous table.
TransportTimings SetTransportTimings(const TransportTimings& timings);

}  // namespace corvane::USB
