/*
 * Reads the wall clock as a double and converts seconds to timespec and timeval through a
 * saturating 32-bit count of units.
 */
#include "usb/engine/core/time_tools.h"

#include <cstdint>

namespace Time {
namespace {

// Out-of-range doubles must not reach the integer cast.
uint32_t units(double seconds, double perSecond) {
  const double value = seconds * perSecond;
  // Written as a negation so that NaN, as well as zero and negative values, ends up as 0.
  if (!(value > 0)) return 0;
  if (value >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

}  // namespace

double getHighTimer() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

void setTimeSpec(timespec& out, double seconds) {
  // 1.5 seconds gives 1500000000 units, hence 1 s and 500000000 ns. The count saturates at about
  // 4.29 s here, and at about 4295 s in setTimeVal.
  const uint32_t nanoseconds = units(seconds, 1e9);
  out.tv_sec = static_cast<time_t>(nanoseconds / 1000000000u);
  out.tv_nsec = static_cast<long>(nanoseconds % 1000000000u);
}

void setTimeVal(timeval& out, double seconds) {
  const uint32_t microseconds = units(seconds, 1e6);
  out.tv_sec = static_cast<time_t>(microseconds / 1000000u);
  out.tv_usec = static_cast<suseconds_t>(microseconds % 1000000u);
}

}  // namespace Time
