#pragma once

// Counts the program's heap allocations, page faults and voluntary context
// switches (all threads), for benchmarks
// that print them per operation. Include it in exactly one source file of a
// benchmark program: it replaces the global operator new.
#include <sys/resource.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_heap {

inline std::atomic<std::uint64_t> g_allocations{0};
inline std::atomic<std::uint64_t> g_bytes{0};

struct Snapshot {
  std::uint64_t allocations = 0;
  std::uint64_t bytes = 0;
  long minorFaults = 0;
  long voluntarySwitches = 0;
};

inline Snapshot now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return {g_allocations.load(std::memory_order_relaxed), g_bytes.load(std::memory_order_relaxed),
          usage.ru_minflt, usage.ru_nvcsw};
}

inline void* allocate(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace bench_heap

void* operator new(std::size_t size) { return bench_heap::allocate(size); }
void* operator new[](std::size_t size) { return bench_heap::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench_heap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return bench_heap::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
