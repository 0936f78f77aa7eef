#pragma once

// Counts the bytes this program copies with memcpy and memmove, all threads,
// for benchmarks that print copies of payload bytes per transfer: bytes
// copied over bytes moved. Only calls of at least kPayloadCopy bytes count,
// so that headers and records' fixed parts written beside the data do not.
// What the kernel copies (socket buffers) is not seen; what the stand-ins
// for the kernel copy in this process is, as it is in a reference that
// drives them directly. Include it in exactly one source file of a benchmark
// program: it replaces memcpy and memmove for the program and the shared
// libraries it calls into (the TLS library's own copies included).
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench_copies {

inline constexpr std::size_t kPayloadCopy = 1024;

inline std::atomic<std::uint64_t> g_bytes{0};

using CopyFunction = void* (*)(void*, const void*, std::size_t);
inline std::atomic<CopyFunction> g_memcpy{nullptr};
inline std::atomic<CopyFunction> g_memmove{nullptr};
// Set while the library's own functions are looked up: the lookup may copy.
inline thread_local bool t_resolving = false;

// Bytes copied so far.
inline std::uint64_t now() { return g_bytes.load(std::memory_order_relaxed); }

// A copy that cannot itself turn into a call to memcpy or memmove.
inline void* plainCopy(void* to, const void* from, std::size_t n) {
  volatile unsigned char* d = static_cast<unsigned char*>(to);
  const volatile unsigned char* s = static_cast<const unsigned char*>(from);
  if (d < s) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (std::size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return to;
}

inline CopyFunction resolve(std::atomic<CopyFunction>& slot, const char* name) {
  CopyFunction f = slot.load(std::memory_order_acquire);
  if (f != nullptr || t_resolving) return f;
  t_resolving = true;
  f = reinterpret_cast<CopyFunction>(::dlsym(RTLD_NEXT, name));
  t_resolving = false;
  if (f != nullptr) slot.store(f, std::memory_order_release);
  return f;
}

inline void* copy(std::atomic<CopyFunction>& slot, const char* name, void* to, const void* from,
                  std::size_t n) {
  if (n >= kPayloadCopy) g_bytes.fetch_add(n, std::memory_order_relaxed);
  const CopyFunction f = resolve(slot, name);
  return f != nullptr ? f(to, from, n) : plainCopy(to, from, n);
}

}  // namespace bench_copies

extern "C" void* memcpy(void* to, const void* from, std::size_t n) noexcept {
  return bench_copies::copy(bench_copies::g_memcpy, "memcpy", to, from, n);
}
extern "C" void* memmove(void* to, const void* from, std::size_t n) noexcept {
  return bench_copies::copy(bench_copies::g_memmove, "memmove", to, from, n);
}
