#include "usb/devices/transport_timings.h"

#include <mutex>

namespace corvane::USB {

namespace {

std::mutex g_mutex;
TransportTimings g_timings;

}  // namespace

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
