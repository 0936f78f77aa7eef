#include "usb/engine/core/buffer_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>

namespace tilo {
namespace {

using detail::BufferBlock;

constexpr unsigned kClasses = 22;
constexpr std::size_t kSmallest = 64;
// A request takes a cached vector up to this many classes above its own, so
// a small request never holds on to a vector many times its size.
constexpr unsigned kClassReach = 2;
// Storage the cache keeps at most: beyond it a released vector is freed,
// so a burst of large transfers does not stay resident for good.
constexpr std::size_t kCachedBytesLimit = 128u * 1024 * 1024;

// A thread's front: classes below kFrontClasses (storage under 128 KiB),
// at most kFrontSlots vectors and kFrontBytes of storage.
constexpr unsigned kFrontClasses = 12;
constexpr unsigned kFrontSlots = 16;
constexpr std::size_t kFrontBytes = 512 * 1024;
// Fronts may reserve up to half the shared ceilings; the slots run out
// first.
constexpr unsigned kFrontSlotsLimit = kBufferCacheSlots / 2;
static_assert(kFrontSlotsLimit / kFrontSlots * kFrontBytes <= kCachedBytesLimit / 2);

unsigned classOfCapacity(std::size_t capacity) {
  if (capacity < kSmallest) return 0;
  const unsigned k = static_cast<unsigned>(std::bit_width(capacity)) - 6;  // 64 -> 1
  return std::min(k, kClasses - 1);
}

constexpr std::size_t kExactFrom = 64 * 1024;

// Class lists: newest first, linked through the blocks.
struct ClassLists {
  std::array<BufferBlock*, kClasses> heads{};
  unsigned count = 0;
  std::size_t bytes = 0;

  void push(BufferBlock* block) {
    const unsigned k = classOfCapacity(block->vec.capacity());
    block->next = heads[k];
    heads[k] = block;
    ++count;
    bytes += block->vec.capacity();
  }

  BufferBlock* pop(unsigned k) {
    BufferBlock* block = heads[k];
    if (block) unlink(&heads[k]);
    return block;
  }

  // A vector that holds `request` bytes among classes [first, last]: the
  // newest of a class that is large enough; the request's own class may hold
  // smaller vectors, so a few are looked at.
  BufferBlock* find(std::size_t request, unsigned last) {
    const unsigned first = std::max(1u, classOfCapacity(request));
    last = std::min(last, first + kClassReach);
    for (unsigned k = first; k <= last; ++k) {
      BufferBlock** link = &heads[k];
      for (int looked = 0; *link != nullptr && looked < 4; ++looked) {
        if ((*link)->vec.capacity() >= request) return unlink(link);
        link = &(*link)->next;
      }
    }
    return nullptr;
  }

  // The smallest vector held.
  BufferBlock* popSmallest() {
    for (unsigned k = 0; k < kClasses; ++k) {
      if (heads[k]) return pop(k);
    }
    return nullptr;
  }

  BufferBlock* popLargest() {
    for (unsigned k = kClasses; k-- > 0;) {
      if (heads[k]) return pop(k);
    }
    return nullptr;
  }

 private:
  BufferBlock* unlink(BufferBlock** link) {
    BufferBlock* block = *link;
    *link = block->next;
    block->next = nullptr;
    --count;
    bytes -= block->vec.capacity();
    return block;
  }
};

void freeChain(BufferBlock* block) {
  while (block) {
    BufferBlock* next = block->next;
    delete block;
    block = next;
  }
}

enum class FrontState : unsigned char { kUnset, kActive, kOff };

// One thread's vectors in front of the shared cache, and its counters not
// yet added to the shared ones. Plain thread-local data: no lock, no atomic.
struct Front {
  ClassLists lists;
  unsigned allocations = 0;
  unsigned reuses = 0;
  FrontState state = FrontState::kUnset;
};
constinit thread_local Front tFront{};

// The shared cache: class lists under one mutex, with the counters.
class SharedCache {
 public:
  ~SharedCache() { trim(0); }

  BufferBlock* take(std::size_t request, Front* front) {
    BufferBlock* block = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++allocations_;
      block = request == 0 ? lists_.popSmallest() : lists_.find(request, kClasses - 1);
      if (block) ++reuses_;
      if (front) {
        collect(*front);
        if (block) refill(*front, classOfCapacity(block->vec.capacity()));
      }
    }
    return block;
  }

  BufferBlock* takeCached(std::size_t request) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_.find(request, kClasses - 1);
  }

  void give(BufferBlock* block) {
    BufferBlock* evicted = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fits(block)) evicted = makeRoom(block);
      if (fits(block)) {
        lists_.push(block);
        noteHeld(0);
        block = nullptr;
      }
    }
    delete evicted;
    delete block;
  }

  // Takes what room allows of the chain; the rest is returned.
  BufferBlock* giveChain(BufferBlock* chain, Front& front) {
    BufferBlock* rest = nullptr;
    unsigned kept = front.lists.count;
    std::lock_guard<std::mutex> lock(mutex_);
    collect(front);
    while (chain) {
      BufferBlock* next = chain->next;
      if (fits(chain)) {
        lists_.push(chain);
      } else {
        chain->next = rest;
        rest = chain;
        ++kept;
      }
      chain = next;
    }
    noteHeld(kept);
    return rest;
  }

  bool reserveFront() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reservedSlots_ + kFrontSlots > kFrontSlotsLimit) return false;
    reservedSlots_ += kFrontSlots;
    reservedBytes_ += kFrontBytes;
    // Vectors cached beyond the lowered ceilings go.
    while (lists_.count > slotLimit() || lists_.bytes > bytesLimit()) {
      BufferBlock* block = lists_.popLargest();
      block->next = surplus_;
      surplus_ = block;
    }
    return true;
  }

  void releaseFront(Front& front) {
    std::lock_guard<std::mutex> lock(mutex_);
    collect(front);
    reservedSlots_ -= kFrontSlots;
    reservedBytes_ -= kFrontBytes;
  }

  // Frees the largest vectors first: they are the memory worth giving back.
  void trim(unsigned keep) {
    for (;;) {
      BufferBlock* chain = nullptr;
      bool popped = false;
      unsigned left = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        chain = surplus_;
        surplus_ = nullptr;
        if (BufferBlock* block = lists_.popLargest()) {
          block->next = chain;
          chain = block;
          popped = true;
        }
        left = lists_.count;
      }
      freeChain(chain);
      if (!popped || left <= keep) return;
    }
  }

  void stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached, const Front& front) {
    std::lock_guard<std::mutex> lock(mutex_);
    allocations = allocations_ + front.allocations;
    reuses = reuses_ + front.reuses;
    maxCached = maxCached_;
  }

  unsigned size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lists_.count;
  }

  // Vectors dropped when the ceilings were lowered, to be freed outside the lock.
  BufferBlock* takeSurplus() {
    std::lock_guard<std::mutex> lock(mutex_);
    BufferBlock* chain = surplus_;
    surplus_ = nullptr;
    return chain;
  }

 private:
  unsigned slotLimit() const { return kBufferCacheSlots - reservedSlots_; }
  std::size_t bytesLimit() const { return kCachedBytesLimit - reservedBytes_; }

  bool fits(const BufferBlock* block) const {
    return lists_.count < slotLimit() && lists_.bytes + block->vec.capacity() <= bytesLimit();
  }

  // Under the mutex: with every slot taken, a large vector takes the slot of
  // the smallest cached one when that is smaller, which is returned for
  // freeing. A small vector is cheap to make again; a large one, freed, is
  // fresh pages to map and fault in for the next large transfer.
  BufferBlock* makeRoom(const BufferBlock* block) {
    const std::size_t capacity = block->vec.capacity();
    if (classOfCapacity(capacity) < kFrontClasses || lists_.count < slotLimit()) return nullptr;
    BufferBlock* smallest = lists_.popSmallest();
    if (smallest == nullptr) return nullptr;
    if (smallest->vec.capacity() < capacity &&
        lists_.bytes + capacity <= bytesLimit()) {
      return smallest;
    }
    lists_.push(smallest);
    return nullptr;
  }

  // Under the mutex: the front's counters join the shared ones.
  void collect(Front& front) {
    allocations_ += front.allocations;
    reuses_ += front.reuses;
    front.allocations = 0;
    front.reuses = 0;
  }

  // Under the mutex: the most vectors known cached at once, counting the
  // front that calls in.
  void noteHeld(unsigned frontHeld) { maxCached_ = std::max(maxCached_, lists_.count + frontHeld); }

  // Under the mutex: a few more vectors of class `k` for an empty front, so
  // that a thread that only takes comes here once for several buffers.
  void refill(Front& front, unsigned k) {
    if (k >= kFrontClasses) return;
    for (unsigned n = 0; n < kFrontSlots / 2; ++n) {
      BufferBlock* block = lists_.heads[k];
      if (!block || front.lists.count >= kFrontSlots ||
          front.lists.bytes + block->vec.capacity() > kFrontBytes) {
        return;
      }
      front.lists.push(lists_.pop(k));
    }
  }

  std::mutex mutex_;
  ClassLists lists_;
  BufferBlock* surplus_ = nullptr;
  unsigned reservedSlots_ = 0;
  std::size_t reservedBytes_ = 0;
  unsigned allocations_ = 0;
  unsigned reuses_ = 0;
  unsigned maxCached_ = 0;
};

// Set up before main and drained at exit. Buffers that outlive the drain
// (held by other static objects) still find the cache and are kept there.
SharedCache& shared() {
  static SharedCache* instance = new SharedCache();
  return *instance;
}

struct CacheOwner {
  CacheOwner() { shared(); }
  ~CacheOwner() { shared().trim(0); }
};
CacheOwner g_cache_owner;

// Hands every vector of this thread's front to the shared cache (freeing
// what does not fit there).
void flushFront(Front& front) {
  BufferBlock* chain = nullptr;
  while (BufferBlock* block = front.lists.popLargest()) {
    block->next = chain;
    chain = block;
  }
  freeChain(shared().giveChain(chain, front));
}

// Gives the thread's front back when the thread ends. Armed only when the
// front is first used, so threads that never touch a buffer pay nothing.
struct FrontCloser {
  bool armed = false;
  ~FrontCloser() {
    Front& front = tFront;
    if (front.state != FrontState::kActive) return;
    front.state = FrontState::kOff;
    shared().releaseFront(front);
    flushFront(front);
  }
};
thread_local FrontCloser tCloser;

// This thread's front, or null when it has none (no reservation left, or the
// thread is ending).
Front* front() {
  Front& front = tFront;
  if (front.state == FrontState::kActive) return &front;
  if (front.state == FrontState::kOff) return nullptr;
  if (!shared().reserveFront()) {
    front.state = FrontState::kOff;
    return nullptr;
  }
  tCloser.armed = true;
  front.state = FrontState::kActive;
  freeChain(shared().takeSurplus());
  return &front;
}

BufferBlock* prepare(BufferBlock* block, std::size_t request) {
  block->refs.store(1, std::memory_order_relaxed);
  block->next = nullptr;
  if (block->vec.capacity() < request) block->vec.reserve(detail::reservation(request));
  return block;
}

// Spills half the front: the class that ran over first, then the largest.
void spill(Front& front, unsigned k) {
  BufferBlock* chain = nullptr;
  auto over = [&front] {
    return front.lists.count > kFrontSlots / 2 || front.lists.bytes > kFrontBytes / 2;
  };
  while (over()) {
    BufferBlock* block = front.lists.pop(k);
    if (!block) block = front.lists.popLargest();
    if (!block) break;
    block->next = chain;
    chain = block;
  }
  // What the shared cache has no room for stays in front.
  BufferBlock* rest = shared().giveChain(chain, front);
  while (rest) {
    BufferBlock* next = rest->next;
    front.lists.push(rest);
    rest = next;
  }
}

}  // namespace

namespace detail {

std::size_t reservation(std::size_t request) {
  if (request < kExactFrom) return std::max(kSmallest, std::bit_ceil(request));
  return (request + 4096 + kExactFrom - 1) & ~(kExactFrom - 1);
}

BufferBlock* take_block(std::size_t request) {
  Front* f = front();
  if (f) {
    ++f->allocations;
    BufferBlock* block =
        request == 0 ? f->lists.popSmallest() : f->lists.find(request, kFrontClasses - 1);
    if (block) {
      ++f->reuses;
      return prepare(block, request);
    }
    // The shared cache counts this one itself.
    --f->allocations;
  }
  BufferBlock* block = shared().take(request, f);
  if (block) return prepare(block, request);
  block = new BufferBlock();
  if (request != 0) block->vec.reserve(reservation(request));
  return block;
}

BufferBlock* take_cached_block(std::size_t request) {
  if (Front* f = front()) {
    if (BufferBlock* block = f->lists.find(request, kFrontClasses - 1)) return block;
  }
  return shared().takeCached(request);
}

void give_block(BufferBlock* block) noexcept {
  block->vec.clear();
  block->head = 0;
  const std::size_t capacity = block->vec.capacity();
  const unsigned k = classOfCapacity(capacity);
  Front* f = k < kFrontClasses ? front() : nullptr;
  if (!f) {
    shared().give(block);
    return;
  }
  auto room = [f, capacity] {
    return f->lists.count < kFrontSlots && f->lists.bytes + capacity <= kFrontBytes;
  };
  if (!room()) spill(*f, k);
  if (room()) {
    f->lists.push(block);
  } else {
    delete block;
  }
}

}  // namespace detail

buffer alloc_buffer_data() { return buffer(detail::take_block(0)); }

buffer alloc_buffer_data(std::size_t capacity) { return buffer(detail::take_block(capacity)); }

buffer alloc_buffer_with_room(std::size_t room, std::size_t size) {
  buffer out = alloc_buffer_data(room + size);
  out.resize_for_overwrite(room + size);
  out.drop_front(room);
  return out;
}

void shrink_buffer_cache() { trim_buffer_cache(8); }

void trim_buffer_cache(unsigned keep) {
  if (tFront.state == FrontState::kActive) flushFront(tFront);
  shared().trim(keep);
}

void buffer_cache_stat(unsigned& allocations, unsigned& reuses, unsigned& maxCached) {
  shared().stat(allocations, reuses, maxCached, tFront);
}

unsigned buffer_cache_size() { return shared().size() + tFront.lists.count; }

}  // namespace tilo
