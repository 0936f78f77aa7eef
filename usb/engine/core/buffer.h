#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

namespace tilo {

namespace detail {

// Leaves new elements uninitialised, so that growing a vector that is about
// to be overwritten costs no zero-fill; buffer::resize zeroes explicitly.
// Storage starts on a cache line: two buffers then always lie a whole number
// of lines apart, and a copy between them (a packet's data part into a
// record's, with the same header room in front) never has its loads
// stalled behind stores a few bytes ahead modulo the page size, which costs
// a large copy a third more and made its cost depend on where the heap had
// put the two.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() noexcept = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteVector = std::vector<char, DefaultInitAllocator<char>>;

// One vector with its owner count: the count lives beside the vector and
// travels through the cache with it, so taking a cached buffer allocates
// nothing.
struct BufferBlock {
  std::atomic<long> refs{1};
  ByteVector vec;
  // Bytes before the buffer's first byte: a packet header that a reader took
  // the vector over without.
  std::size_t head = 0;
  BufferBlock* next = nullptr;
};

}  // namespace detail

// A shared byte vector whose storage is recycled through a process-wide cache
// of up to 512 vectors, kept in size classes, so that the per-request buffers
// of a busy device do not go through the general heap and a small request
// does not take (and regrow) a large vector. Copies share the vector; when
// the last owner lets go the vector (emptied, storage kept) goes back to the
// cache. Each thread keeps a few small vectors of its own in front of the
// shared cache (see buffer_cache.h), so that a steady stream of packets takes
// and gives back buffers without a lock.
//
// A buffer is not guarded: owners hand it on rather than share it for
// writing. A default-constructed buffer holds no vector yet; the first
// operation that needs one takes it from the cache, sized for that need.
class buffer;
buffer alloc_buffer_data();
buffer alloc_buffer_data(std::size_t capacity);

class buffer {
 public:
  using vector_type = detail::ByteVector;

  buffer() noexcept = default;
  buffer(const buffer& other) noexcept : block_(other.block_) {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  buffer(buffer&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  buffer& operator=(const buffer& other) noexcept;
  buffer& operator=(buffer&& other) noexcept;
  ~buffer() {
    if (block_) release();
  }

  std::size_t size() const { return block_ ? block_->vec.size() - block_->head : 0; }
  bool empty() const { return size() == 0; }
  char* data() { return block_ ? block_->vec.data() + block_->head : nullptr; }
  const char* data() const { return block_ ? block_->vec.data() + block_->head : nullptr; }
  std::span<std::uint8_t> bytes();
  std::span<const std::uint8_t> bytes() const;

  // New bytes are zero.
  void resize(std::size_t size);
  // New bytes are left as they are: for callers that write every one next.
  void resize_for_overwrite(std::size_t size);
  // Size 0; the storage stays.
  void clear();
  // Drops the first `n` bytes (all, when there are fewer) without moving
  // the others: the buffer then starts behind them. Copies see it too.
  void drop_front(std::size_t n) {
    if (block_) block_->head += n < size() ? n : size();
  }
  // Bytes dropped in front that can be taken back (growing keeps them).
  std::size_t headroom() const { return block_ ? block_->head : 0; }
  // Takes back `n` dropped bytes in front, their contents as they are, for
  // a header written there next; false (and nothing changed) without room.
  bool restore_front(std::size_t n) {
    if (!block_ || block_->head < n) return false;
    block_->head -= n;
    return true;
  }
  // Hands this buffer's storage, dropped bytes in front included, to a new
  // buffer, and gives this one (so every copy) other storage of the same
  // size whose bytes are unspecified: for data passed on whole where only
  // the size still counts here. Taking storage from the cache is no copy.
  buffer take_storage();
  // A copy of `len` bytes at `src`, or `len` zero bytes when `src` is null.
  void assign(const void* src, std::size_t len);
  void append(const void* src, std::size_t len);
  void fillZero();

  // Shared with every copy of this buffer.
  vector_type& vector();
  bool shares(const buffer& other) const { return block_ && block_ == other.block_; }
  long use_count() const { return block_ ? block_->refs.load(std::memory_order_relaxed) : 0; }

 private:
  friend buffer alloc_buffer_data();
  friend buffer alloc_buffer_data(std::size_t);
  explicit buffer(detail::BufferBlock* block) noexcept : block_(block) {}
  vector_type& ensure(std::size_t capacity);
  void release() noexcept;

  detail::BufferBlock* block_ = nullptr;
};

// An empty buffer: a cached vector when there is one (the smallest cached),
// else a new one.
buffer alloc_buffer_data();
// An empty buffer with room for at least `capacity` bytes: a cached vector of
// the matching size class when there is one, else a new one.
buffer alloc_buffer_data(std::size_t capacity);
// A buffer of `size` bytes, left as they are for the caller to write, behind
// `room` dropped bytes that restore_front can take back for a header.
buffer alloc_buffer_with_room(std::size_t room, std::size_t size);
// Frees cached vectors down to 8.
void shrink_buffer_cache();
// Pops and frees one cached vector, then more while over `keep` remain.
void trim_buffer_cache(unsigned keep);
void buffer_cache_stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached);
// Vectors cached right now.
unsigned buffer_cache_size();

inline constexpr unsigned kBufferCacheSlots = 512;

}  // namespace tilo
