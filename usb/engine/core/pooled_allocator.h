#pragma once

#include <boost/pool/singleton_pool.hpp>

#include <cstddef>
#include <mutex>
#include <new>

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
// named by `Tag`, which grows as needed and never gives memory back: the
// per-request objects of a steady stream (shared-pointer blocks, map nodes)
// cost no heap allocation once it has grown. Arrays go to the heap.
template <typename T, typename Tag>
struct PooledAllocator {
  using value_type = T;
  // Starts with blocks of 32 objects, each further block twice the size before.
  using Pool = boost::singleton_pool<Tag, sizeof(T), boost::default_user_allocator_new_delete,
                                     std::mutex, 32, 0>;

  PooledAllocator() noexcept = default;
  template <typename U>
  PooledAllocator(const PooledAllocator<U, Tag>&) noexcept {}

  T* allocate(std::size_t n) {
    if (!kPoolAllocations || n != 1) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* p = Pool::malloc();
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!kPoolAllocations || n != 1) {
      ::operator delete(p);
      return;
    }
    Pool::free(p);
  }
  template <typename U>
  bool operator==(const PooledAllocator<U, Tag>&) const noexcept {
    return true;
  }
};

}  // namespace tilo
