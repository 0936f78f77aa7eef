#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tilo {

// A shared byte vector whose storage is recycled through a process-wide cache
// of up to 512 vectors, so that the per-request buffers of a busy device do
// not go through the general heap. Copies share the vector; when the last
// owner lets go the vector (emptied, storage kept) goes back to the cache.
//
// A buffer is not guarded: owners hand it on rather than share it for
// writing. A default-constructed buffer holds no vector yet; the first
// operation that needs one takes it from the cache.
class buffer {
 public:
  using vector_type = std::vector<char>;

  buffer() = default;
  explicit buffer(std::shared_ptr<vector_type> data) : data_(std::move(data)) {}

  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  char* data() { return data_ ? data_->data() : nullptr; }
  const char* data() const { return data_ ? data_->data() : nullptr; }
  std::span<std::uint8_t> bytes();
  std::span<const std::uint8_t> bytes() const;

  // New bytes are zero.
  void resize(std::size_t size);
  // Size 0; the storage stays.
  void clear();
  // A copy of `len` bytes at `src`, or `len` zero bytes when `src` is null.
  void assign(const void* src, std::size_t len);
  void append(const void* src, std::size_t len);
  void fillZero();

  // Shared with every copy of this buffer.
  vector_type& vector();
  bool shares(const buffer& other) const { return data_ && data_ == other.data_; }
  long use_count() const { return data_.use_count(); }

 private:
  vector_type& ensure();
  std::shared_ptr<vector_type> data_;
};

// An empty buffer: a cached vector when there is one, else a new one.
buffer alloc_buffer_data();
// Frees cached vectors down to 8.
void shrink_buffer_cache();
// Pops and frees one cached vector, then more while over `keep` remain.
void trim_buffer_cache(unsigned keep);
void buffer_cache_stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached);
// Vectors cached right now.
unsigned buffer_cache_size();

inline constexpr unsigned kBufferCacheSlots = 512;

}  // namespace tilo
