#pragma once

#include <cstddef>

#include "usb/engine/core/buffer.h"

// The cache behind tilo::buffer. Vectors are kept in size classes: class 0
// holds vectors below 64 bytes of storage, class k >= 1 those with at least
// 2^(k+5) bytes and less than twice that, the last class the rest.
//
// A shared cache, under one lock, keeps at most kBufferCacheSlots vectors
// and 128 MiB; with every slot taken, a large vector released takes the slot
// of the smallest cached one (freed) when that is smaller. In front of it
// each thread keeps up to 16 vectors below 128 KiB (512 KiB in all) on plain
// lists of its own: a thread that takes and gives back small buffers touches
// no lock and no atomic. A front that runs full hands half its vectors to the
// shared cache at once; an empty one takes several of the class it needs. A
// vector freed on another thread than the one that took it goes to the
// freeing thread's front. A thread's front goes back to the shared cache when
// the thread ends. The slots and bytes a front may hold are reserved from the
// shared cache's ceilings, so all the fronts and the shared cache together
// keep no more than those ceilings; when half of them are reserved, further
// threads go to the shared cache directly.
namespace tilo::detail {

// A block whose vector holds at least `request` bytes (request 0: any, the
// smallest cached), owned once, emptied: from this thread's front, the
// shared cache, or new.
BufferBlock* take_block(std::size_t request);
// A cached block whose vector holds `request` bytes, or null: for growing a
// buffer, which is no allocation in the counters' sense.
BufferBlock* take_cached_block(std::size_t request);
// Empties the block's vector (its storage stays) and caches it, or frees
// it when the cache is full.
void give_block(BufferBlock* block) noexcept;
// Storage reserved for a request of `request` bytes: powers of two while
// small; large ones with a page of room for headers, in 64 KiB steps, so
// that a 1 MiB transfer and the packet carrying it take vectors of one size.
std::size_t reservation(std::size_t request);

}  // namespace tilo::detail
