/*
 * Turns a setting into milliseconds and keeps the wait table behind a mutex, copied whole in and
 * out, so no reader sees it half replaced.
 */
#include "usb/devices/transport_timings.h"

#include <mutex>

#include "core/settings_global.h"

namespace corvane::USB {

namespace {

std::mutex g_mutex;
TransportTimings g_timings;

}  // namespace

std::int64_t WaitDeviceTimeoutMs() {
  constexpr int kDefaultSeconds = 10;
  int seconds = Settings::Global::Get("wait_device_timeout", kDefaultSeconds);
  // Zero is kept and gives 0 ms, while -5 becomes 10 and gives 10000.
  if (seconds < 0) seconds = kDefaultSeconds;
  return static_cast<std::int64_t>(seconds) * 1000;
}

TransportTimings GetTransportTimings() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_timings;
}

TransportTimings SetTransportTimings(const TransportTimings& timings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  TransportTimings previous = g_timings;
  g_timings = timings;
  return previous;
}

}  // namespace corvane::USB
