#pragma once

#include <cstddef>
#include <new>

#include "usb/engine/core/block_pool.h"

namespace tilo {

// Under AddressSanitizer pooled objects come from the heap, so that one used
// after its release is caught rather than hidden by the pool.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kPoolAllocations = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kPoolAllocations = false;
#else
inline constexpr bool kPoolAllocations = true;
#endif
#else
inline constexpr bool kPoolAllocations = true;
#endif

// Hands out single objects of T from a process-wide pool of T-sized blocks
// named by `Tag` (see block_pool.h): the per-request objects of a steady
// stream (shared-pointer blocks, map nodes) cost no heap allocation once it
// has grown, and no lock while a thread's own free blocks last. Arrays go to
// the heap.
template <typename T, typename Tag>
struct PooledAllocator {
  using value_type = T;
  using Pool = BlockPool<Tag, sizeof(T)>;

  PooledAllocator() noexcept = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U, Tag>&) noexcept {}

  T* allocate(std::size_t n) {
    if (!kPoolAllocations || n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    static_assert(alignof(T) <= Pool::kAlign);
    return static_cast<T*>(Pool::allocate());
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!kPoolAllocations || n != 1) {
      ::operator delete(p);
      return;
    }
    Pool::deallocate(p);
  }
  template <typename U>
  bool operator==(const PooledAllocator<U, Tag>&) const noexcept {
    return true;
  }
};

}  // namespace tilo
