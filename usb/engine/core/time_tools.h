#pragma once

#include <sys/time.h>

#include <ctime>

namespace Time {

// Wall-clock seconds with microsecond resolution.
double getHighTimer();
// Split seconds into whole seconds and nano- (micro-) seconds; the fraction
// passes through 32 bits, so callers stay below 2^32 units.
void setTimeSpec(timespec& out, double seconds);
void setTimeVal(timeval& out, double seconds);

}  // namespace Time
