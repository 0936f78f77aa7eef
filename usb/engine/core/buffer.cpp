#include "usb/engine/core/buffer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

namespace tilo {
namespace detail {

// One vector with its owner count: the count lives beside the vector and
// travels through the cache with it, so taking a cached buffer allocates
// nothing.
struct BufferBlock {
  std::atomic<long> refs{1};
  buffer::vector_type vec;
  // Bytes before the buffer's first byte: a packet header that a reader took
  // the vector over without.
  std::size_t head = 0;
  BufferBlock* next = nullptr;
};

}  // namespace detail

namespace {

using detail::BufferBlock;

// Class 0 holds vectors below 64 bytes of storage; class k >= 1 those with
// at least 2^(k+5) bytes and less than twice that; the last class the rest.
constexpr unsigned kClasses = 22;
constexpr std::size_t kSmallest = 64;
// A request takes a cached vector up to this many classes above its own, so
// a small request never holds on to a vector many times its size.
constexpr unsigned kClassReach = 2;
// Storage the cache keeps at most: beyond it a released vector is freed,
// so a burst of large transfers does not stay resident for good.
constexpr std::size_t kCachedBytesLimit = 128u * 1024 * 1024;

unsigned classOfCapacity(std::size_t capacity) {
  if (capacity < kSmallest) return 0;
  const unsigned k = static_cast<unsigned>(std::bit_width(capacity)) - 6;  // 64 -> 1
  return std::min(k, kClasses - 1);
}

// Storage reserved for a request: powers of two while small; large ones
// with a page of room for headers, in 64 KiB steps, so that a 1 MiB
// transfer and the packet carrying it take vectors of one size, not 2 MiB.
constexpr std::size_t kExactFrom = 64 * 1024;
std::size_t reservation(std::size_t request) {
  if (request < kExactFrom) return std::max(kSmallest, std::bit_ceil(request));
  return (request + 4096 + kExactFrom - 1) & ~(kExactFrom - 1);
}

// Process-wide cache of at most 512 vectors in size classes. One mutex
// guards the class stacks and the counters: a take or a give is one
// uncontended lock, no counter atomics and no allocation.
class BufferCache {
 public:
  ~BufferCache() { trim(0); }

  BufferBlock* take(std::size_t request) {
    BufferBlock* block = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++allocations_;
      if (request == 0) {
        for (unsigned k = 0; k < kClasses && !block; ++k) block = pop(k);
      } else {
        block = find(request);
      }
      if (block) ++reuses_;
    }
    if (block) {
      block->refs.store(1, std::memory_order_relaxed);
      block->next = nullptr;
      if (block->vec.capacity() < request) block->vec.reserve(reservation(request));
      return block;
    }
    block = new BufferBlock();
    if (request != 0) block->vec.reserve(reservation(request));
    return block;
  }

  // A cached vector with room for `request` bytes, or null: for growing a
  // buffer, which is no allocation in the counters' sense.
  BufferBlock* takeCached(std::size_t request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return find(request);
  }

  void give(BufferBlock* block) {
    block->vec.clear();
    block->head = 0;
    const std::size_t capacity = block->vec.capacity();
    const unsigned k = classOfCapacity(capacity);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (cached_ < kBufferCacheSlots && cachedBytes_ + capacity <= kCachedBytesLimit) {
        block->next = heads_[k];
        heads_[k] = block;
        ++cached_;
        cachedBytes_ += capacity;
        maxCached_ = std::max(maxCached_, cached_);
        return;
      }
    }
    delete block;
  }

  // Frees the largest vectors first: they are the memory worth giving back.
  void trim(unsigned keep) {
    for (;;) {
      BufferBlock* block = nullptr;
      unsigned left = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned k = kClasses; k-- > 0 && !block;) block = pop(k);
        if (!block) return;
        left = cached_;
      }
      delete block;
      if (left <= keep) return;
    }
  }

  void stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached) {
    std::lock_guard<std::mutex> lock(mutex_);
    allocations = allocations_;
    reuses = reuses_;
    maxCached = maxCached_;
  }

  unsigned size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_;
  }

 private:
  // Under the mutex. A vector that holds `request` bytes: the newest of the
  // class the request falls in when it is large enough, else one of the
  // next classes up.
  BufferBlock* find(std::size_t request) {
    const unsigned first = std::max(1u, classOfCapacity(request));
    const unsigned last = std::min(first + kClassReach, kClasses - 1);
    for (unsigned k = first; k <= last; ++k) {
      // The request's own class may hold smaller vectors: a few are looked at.
      BufferBlock** link = &heads_[k];
      for (int looked = 0; *link != nullptr && looked < 4; ++looked) {
        BufferBlock* block = *link;
        if (block->vec.capacity() >= request) {
          *link = block->next;
          --cached_;
          cachedBytes_ -= block->vec.capacity();
          return block;
        }
        link = &block->next;
      }
    }
    return nullptr;
  }

  void push(BufferBlock* block) {
    const unsigned k = classOfCapacity(block->vec.capacity());
    block->next = heads_[k];
    heads_[k] = block;
    ++cached_;
    cachedBytes_ += block->vec.capacity();
  }

  BufferBlock* pop(unsigned k) {
    BufferBlock* block = heads_[k];
    if (block) {
      heads_[k] = block->next;
      --cached_;
      cachedBytes_ -= block->vec.capacity();
    }
    return block;
  }

  std::mutex mutex_;
  std::array<BufferBlock*, kClasses> heads_{};
  unsigned cached_ = 0;
  std::size_t cachedBytes_ = 0;
  unsigned allocations_ = 0;
  unsigned reuses_ = 0;
  unsigned maxCached_ = 0;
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

void recycle_buffer_data(BufferBlock* block) { cache().give(block); }

// Makes room for `size` bytes in the block's vector. Instead of letting the
// vector reallocate into fresh memory, it takes storage of the right size
// class from the cache and hands the old storage back there. Only the
// storage moves: the block, and so every copy sharing it, stays the same.
// `size` counts from the buffer's first byte. A small head (a packet header
// that a reader dropped) keeps its room, so that an answer written into the
// same buffer can get its header back in front without a copy.
constexpr std::size_t kKeptHead = 4096;
void grow(BufferBlock* block, std::size_t size) {
  buffer::vector_type& v = block->vec;
  if (block->head + size <= v.capacity()) return;
  const std::size_t kept = v.size() - block->head;
  if (block->head > kKeptHead) {
    std::memmove(v.data(), v.data() + block->head, kept);
    v.resize(kept);
    block->head = 0;
  }
  const std::size_t head = block->head;
  const std::size_t wanted = std::max(head + size, 2 * v.capacity());
  BufferBlock* spare = cache().takeCached(wanted);
  if (spare == nullptr) {
    v.reserve(reservation(wanted));
    return;
  }
  buffer::vector_type& room = spare->vec;
  // The bytes in front of the head are dropped ones: only their room moves.
  room.resize(head + kept);
  if (kept != 0) std::memcpy(room.data() + head, v.data() + head, kept);
  v.swap(room);
  if (room.capacity() == 0) {
    delete spare;
  } else {
    cache().give(spare);
  }
}

}  // namespace

buffer alloc_buffer_data() { return buffer(cache().take(0)); }

buffer alloc_buffer_data(std::size_t capacity) { return buffer(cache().take(capacity)); }

void shrink_buffer_cache() { trim_buffer_cache(8); }

void trim_buffer_cache(unsigned keep) { cache().trim(keep); }

void buffer_cache_stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached) {
  cache().stat(allocations, reuses, maxCached);
}

unsigned buffer_cache_size() { return cache().size(); }

buffer::buffer(const buffer& other) noexcept : block_(other.block_) {
  if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

buffer& buffer::operator=(const buffer& other) noexcept {
  if (other.block_) other.block_->refs.fetch_add(1, std::memory_order_relaxed);
  release();
  block_ = other.block_;
  return *this;
}

buffer& buffer::operator=(buffer&& other) noexcept {
  if (this != &other) {
    release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

buffer::~buffer() { release(); }

void buffer::release() noexcept {
  BufferBlock* block = block_;
  if (!block) return;
  block_ = nullptr;
  // A sole owner cannot race with anyone: nobody else can make a copy, so
  // it skips the atomic decrement.
  if (block->refs.load(std::memory_order_acquire) == 1 ||
      block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    recycle_buffer_data(block);
  }
}

long buffer::use_count() const { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }

std::size_t buffer::size() const { return block_ ? block_->vec.size() - block_->head : 0; }

char* buffer::data() { return block_ ? block_->vec.data() + block_->head : nullptr; }

const char* buffer::data() const { return block_ ? block_->vec.data() + block_->head : nullptr; }

buffer::vector_type& buffer::ensure(std::size_t capacity) {
  if (!block_) {
    block_ = cache().take(capacity);
  } else {
    grow(block_, capacity);
  }
  return block_->vec;
}

buffer::vector_type& buffer::vector() {
  vector_type& v = ensure(0);
  // The vector is handed out whole: a head goes first.
  if (block_->head != 0) {
    const std::size_t n = v.size() - block_->head;
    std::memmove(v.data(), v.data() + block_->head, n);
    v.resize(n);
    block_->head = 0;
  }
  return v;
}

std::span<std::uint8_t> buffer::bytes() {
  if (!block_) return {};
  return {reinterpret_cast<std::uint8_t*>(data()), size()};
}

std::span<const std::uint8_t> buffer::bytes() const {
  if (!block_) return {};
  return {reinterpret_cast<const std::uint8_t*>(data()), size()};
}

void buffer::resize(std::size_t size) {
  vector_type& v = ensure(size);
  const std::size_t head = block_->head;
  const std::size_t old = v.size() - head;
  v.resize(head + size);
  if (size > old) std::memset(v.data() + head + old, 0, size - old);
}

void buffer::resize_for_overwrite(std::size_t size) {
  vector_type& v = ensure(size);
  v.resize(block_->head + size);
}

void buffer::clear() {
  if (block_) {
    block_->vec.clear();
    block_->head = 0;
  }
}

void buffer::drop_front(std::size_t n) {
  if (block_) block_->head += std::min(n, size());
}

std::size_t buffer::headroom() const { return block_ ? block_->head : 0; }

bool buffer::restore_front(std::size_t n) {
  if (!block_ || block_->head < n) return false;
  block_->head -= n;
  return true;
}

buffer buffer::take_storage() {
  if (!block_) return {};
  const std::size_t n = size();
  // A block whose vector holds `n` bytes: it keeps the block's vector and
  // hands its own over, so the copies of this buffer see the new storage.
  BufferBlock* taken = cache().take(n);
  taken->vec.swap(block_->vec);
  taken->head = block_->head;
  block_->head = 0;
  block_->vec.clear();
  block_->vec.resize(n);
  return buffer(taken);
}

void buffer::assign(const void* src, std::size_t len) {
  const char* p = static_cast<const char*>(src);
  if (p != nullptr && block_ && len != 0 && p >= data() && p < data() + size()) {
    // A part of its own bytes (dropping a header, say).
    vector_type& v = block_->vec;
    const std::size_t n = std::min(len, static_cast<std::size_t>(data() + size() - p));
    std::memmove(v.data(), p, n);
    v.resize(n);
    block_->head = 0;
    return;
  }
  if (block_) {
    block_->vec.clear();
    block_->head = 0;
  }
  vector_type& v = ensure(len);
  v.resize(len);
  if (len == 0) return;
  if (p == nullptr) {
    std::memset(v.data(), 0, len);
  } else {
    std::memcpy(v.data(), p, len);
  }
}

void buffer::append(const void* src, std::size_t len) {
  if (len == 0) return;
  const char* p = static_cast<const char*>(src);
  if (block_ && p >= data() && p < data() + size()) {
    // Its own bytes: growing may move them.
    const std::vector<char> copy(p, p + len);
    append(copy.data(), len);
    return;
  }
  vector_type& v = ensure(size() + len);
  const std::size_t old = v.size();
  v.resize(old + len);
  std::memcpy(v.data() + old, p, len);
}

void buffer::fillZero() {
  if (block_ && size() != 0) std::memset(data(), 0, size());
}

}  // namespace tilo
