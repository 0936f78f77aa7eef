#include "usb/engine/core/buffer.h"

#include <algorithm>
#include <cstring>

#include "usb/engine/core/buffer_cache.h"

namespace tilo {
namespace {

using detail::BufferBlock;
using detail::give_block;
using detail::take_block;
using detail::take_cached_block;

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
  BufferBlock* spare = take_cached_block(wanted);
  if (spare == nullptr) {
    v.reserve(detail::reservation(wanted));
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
    give_block(spare);
  }
}

}  // namespace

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

void buffer::release() noexcept {
  BufferBlock* block = block_;
  if (!block) return;
  block_ = nullptr;
  // A sole owner cannot race with anyone: nobody else can make a copy, so
  // it skips the atomic decrement.
  if (block->refs.load(std::memory_order_acquire) == 1 ||
      block->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    give_block(block);
  }
}

buffer::vector_type& buffer::ensure(std::size_t capacity) {
  if (!block_) {
    block_ = take_block(capacity);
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

buffer buffer::take_storage() {
  if (!block_) return {};
  const std::size_t n = size();
  // A block whose vector holds `n` bytes: it keeps the block's vector and
  // hands its own over, so the copies of this buffer see the new storage.
  BufferBlock* taken = take_block(n);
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
