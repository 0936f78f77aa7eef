#include "usb/engine/core/buffer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

namespace tilo {
namespace {

// Two lock-free stacks over one array of 512 slots: the free slots and the
// slots holding a cached vector. A slot is on exactly one of them. Each head
// packs a change counter (high 32 bits) with the slot number plus one (low
// 16 bits; 0 is the empty stack), so a head that was popped and pushed back
// in between no longer compares equal.
class BufferCache {
 public:
  BufferCache() {
    for (unsigned i = 0; i < kBufferCacheSlots; ++i) push(free_, i);
  }

  ~BufferCache() { trim(0); }

  std::vector<char>* take() {
    allocations_.fetch_add(1, std::memory_order_relaxed);
    const int slot = pop(used_);
    if (slot < 0) return new std::vector<char>();
    std::vector<char>* vec = slots_[static_cast<unsigned>(slot)];
    push(free_, static_cast<unsigned>(slot));
    cached_.fetch_sub(1, std::memory_order_relaxed);
    reuses_.fetch_add(1, std::memory_order_relaxed);
    return vec;
  }

  void give(std::vector<char>* vec) {
    vec->clear();
    const int slot = pop(free_);
    if (slot < 0) {
      delete vec;
      return;
    }
    slots_[static_cast<unsigned>(slot)] = vec;
    push(used_, static_cast<unsigned>(slot));
    const unsigned count = cached_.fetch_add(1, std::memory_order_relaxed) + 1;
    unsigned seen = max_.load(std::memory_order_relaxed);
    while (count > seen && !max_.compare_exchange_weak(seen, count, std::memory_order_relaxed)) {
    }
  }

  void trim(unsigned keep) {
    for (;;) {
      const int slot = pop(used_);
      if (slot < 0) return;
      std::vector<char>* vec = slots_[static_cast<unsigned>(slot)];
      push(free_, static_cast<unsigned>(slot));
      const unsigned left = cached_.fetch_sub(1, std::memory_order_relaxed) - 1;
      delete vec;
      if (left <= keep) return;
    }
  }

  void stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached) const {
    allocations = allocations_.load(std::memory_order_relaxed);
    reuses = reuses_.load(std::memory_order_relaxed);
    maxCached = max_.load(std::memory_order_relaxed);
  }

  unsigned size() const { return cached_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::uint64_t kIndexMask = 0xFFFF;

  int pop(std::atomic<std::uint64_t>& head) {
    std::uint64_t old = head.load(std::memory_order_acquire);
    for (;;) {
      const unsigned top = static_cast<unsigned>(old & kIndexMask);
      if (top == 0) return -1;
      const std::uint64_t next = next_[top - 1].load(std::memory_order_relaxed);
      const std::uint64_t replacement = (((old >> 32) + 1) << 32) | next;
      if (head.compare_exchange_weak(old, replacement, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
        return static_cast<int>(top - 1);
      }
    }
  }

  void push(std::atomic<std::uint64_t>& head, unsigned slot) {
    std::uint64_t old = head.load(std::memory_order_relaxed);
    for (;;) {
      next_[slot].store(static_cast<std::uint16_t>(old & kIndexMask), std::memory_order_relaxed);
      const std::uint64_t replacement = (((old >> 32) + 1) << 32) | (slot + 1);
      if (head.compare_exchange_weak(old, replacement, std::memory_order_release,
                                     std::memory_order_relaxed)) {
        return;
      }
    }
  }

  std::array<std::vector<char>*, kBufferCacheSlots> slots_{};
  std::array<std::atomic<std::uint16_t>, kBufferCacheSlots> next_{};
  // Each on its own cache line: threads that take and give back buffers at
  // once would otherwise fight over one line.
  alignas(64) std::atomic<std::uint64_t> free_{0};
  alignas(64) std::atomic<std::uint64_t> used_{0};
  alignas(64) std::atomic<unsigned> cached_{0};
  alignas(64) std::atomic<unsigned> allocations_{0};
  alignas(64) std::atomic<unsigned> reuses_{0};
  alignas(64) std::atomic<unsigned> max_{0};
};

// Set up before main and drained at exit. Buffers that outlive the drain
// (held by other static objects) still find the cache and are kept there.
BufferCache& cache() {
  static BufferCache* instance = new BufferCache();
  return *instance;
}

struct CacheOwner {
  CacheOwner() { cache(); }
  ~CacheOwner() { cache().trim(0); }
};
CacheOwner g_cache_owner;

void recycle_buffer_data(std::vector<char>* vec) { cache().give(vec); }

}  // namespace

buffer alloc_buffer_data() {
  return buffer(std::shared_ptr<std::vector<char>>(cache().take(), recycle_buffer_data));
}

void shrink_buffer_cache() { trim_buffer_cache(8); }

void trim_buffer_cache(unsigned keep) { cache().trim(keep); }

void buffer_cache_stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached) {
  cache().stat(allocations, reuses, maxCached);
}

unsigned buffer_cache_size() { return cache().size(); }

buffer::vector_type& buffer::ensure() {
  if (!data_) *this = alloc_buffer_data();
  return *data_;
}

buffer::vector_type& buffer::vector() { return ensure(); }

std::span<std::uint8_t> buffer::bytes() {
  if (!data_) return {};
  return {reinterpret_cast<std::uint8_t*>(data_->data()), data_->size()};
}

std::span<const std::uint8_t> buffer::bytes() const {
  if (!data_) return {};
  return {reinterpret_cast<const std::uint8_t*>(data_->data()), data_->size()};
}

void buffer::resize(std::size_t size) { ensure().resize(size); }

void buffer::clear() {
  if (data_) data_->clear();
}

void buffer::assign(const void* src, std::size_t len) {
  vector_type& v = ensure();
  const char* p = static_cast<const char*>(src);
  if (p == nullptr) {
    v.assign(len, 0);
  } else if (!v.empty() && p >= v.data() && p < v.data() + v.size()) {
    // A part of its own bytes (dropping a header, say).
    const std::size_t offset = static_cast<std::size_t>(p - v.data());
    const std::size_t n = std::min(len, v.size() - offset);
    std::memmove(v.data(), p, n);
    v.resize(n);
  } else {
    v.assign(p, p + len);
  }
}

void buffer::append(const void* src, std::size_t len) {
  if (len == 0) return;
  vector_type& v = ensure();
  const char* p = static_cast<const char*>(src);
  v.insert(v.end(), p, p + len);
}

void buffer::fillZero() {
  if (data_ && !data_->empty()) std::memset(data_->data(), 0, data_->size());
}

}  // namespace tilo
