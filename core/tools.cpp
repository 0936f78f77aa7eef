/*
 * Small helpers over the C library, pthreads and std::chrono: per-thread names, clocks, sleeping,
 * random numbers and error texts. The thread name lives in thread-local storage, so setting and
 * reading it needs no lock.
 */
#include "core/tools.h"

#include <pthread.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace corvane::Core::Tools {

namespace {
thread_local char thread_name[128];
}

void SetThreadName(const char* name) {
  std::memset(thread_name, 0, sizeof thread_name);
  // The last byte stays zero from the memset, which terminates a name cut at 127 characters. A
  // null name leaves the buffer empty, so the next GetThreadName fills in the handle.
  if (name) std::strncpy(thread_name, name, sizeof thread_name - 1);
}

const char* GetThreadName() {
  if (!thread_name[0]) {
    std::snprintf(thread_name, sizeof thread_name, "%p",
                  reinterpret_cast<void*>(pthread_self()));
  }
  return thread_name;
}

int64_t Time() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SteadyTime() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepSec(int64_t seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

int Random() {
  timeval now{};
  gettimeofday(&now, nullptr);
  // Both factors are unsigned 32-bit, so the product wraps instead of overflowing a signed type.
  std::srand(static_cast<unsigned>(static_cast<uint32_t>(now.tv_sec) *
                                    static_cast<uint32_t>(now.tv_usec)));
  return std::rand();
}

namespace Compat {
std::string strerror(int number) {
  char buffer[256] = {};
  // GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}
}  // namespace Compat

}  // namespace corvane::Core::Tools
