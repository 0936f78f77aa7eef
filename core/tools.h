#pragma once

#include <cstdint>
#include <string>

namespace corvane::Core::Tools {

// Names the calling thread for log lines (at most 127 characters are kept).
void SetThreadName(const char* name);
// The calling thread's name; a thread never named gets its thread handle
// printed with "%p", and keeps that name. The pointer lives as long as the
// thread.
const char* GetThreadName();

// Wall clock, milliseconds since 1970-01-01 UTC.
int64_t Time();
// Monotonic clock in milliseconds; every work-loop delay is measured with it.
int64_t SteadyTime();
// Sleeps for the given seconds; zero or negative returns at once.
void SleepSec(int64_t seconds);

// Pseudo-random number from the C library generator, reseeded from the clock
// on every call. Only for tags and jitter: never for anything secret.
int Random();

namespace Compat {
// The C library's text for an error number; empty when it has none.
std::string strerror(int number);
}  // namespace Compat

}  // namespace corvane::Core::Tools
