/*
 * Queues data read ahead from a device pipe, matches it with waiting requests, and keeps a
 * process-wide registry of the live streams. A block is handed out for writing by Prepare, becomes
 * readable in Commit, and is drained from the front by LockData and Consume. A request that finds
 * no data is parked by PostponeWunp and later served through LockWunp and PopWunp. Both consumer
 * pairs return from their first call with a mutex held, so the second call must follow on the same
 * thread.
 */
#include "usb/engine/server/stream_context.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "usb/engine/core/log.h"

namespace {

std::mutex g_contexts_mtx;
// Holds the owning references. The address serves as a lookup key and is not dereferenced, so
// asking for one that is not registered just gives null.
std::unordered_map<const void*, std::shared_ptr<StreamContext>> g_stream_contexts;
// Weak: a stream that left the registry is not kept alive by its pipe entry,
// and lookups ignore it either way.
std::map<std::pair<std::uint32_t, unsigned>, std::weak_ptr<StreamContext>> g_stream_pipes;

// A block being filled is marked by consumed equal to its size, the same state as a used-up block.
// The two do not mix because Consume removes a used-up block at once. Prepare reuses a pending
// block before adding one, so at most one exists, at the back.
bool pending(const StreamContext::Block& block) { return block.consumed == block.data.size(); }

}  // namespace

StreamContext::~StreamContext() = default;

std::uint8_t* StreamContext::Prepare(unsigned length) {
  std::lock_guard<std::mutex> lock(blocksMutex);
  for (Block& block : blocks) {
    if (!pending(block)) continue;
    block.data.resize(length);
    // Restores the pending mark after the resize; otherwise unwritten bytes would count as
    // readable.
    block.consumed = length;
    if (tilo::impl::trace_stream())
      Log::printf(7, "stream: reusing buffer (%lu buffers in queue), %p",
                  static_cast<unsigned long>(blocks.size()), static_cast<void*>(this));
    return reinterpret_cast<std::uint8_t*>(block.data.data());
  }
  Block block;
  block.data = tilo::alloc_buffer_data();
  block.data.resize(length);
  block.consumed = length;
  blocks.push_back(std::move(block));
  if (tilo::impl::trace_stream())
    Log::printf(7, "stream: add buffer (%lu buffers in queue), %p",
                static_cast<unsigned long>(blocks.size()), static_cast<void*>(this));
  return reinterpret_cast<std::uint8_t*>(blocks.back().data.data());
}

void StreamContext::Commit(unsigned length) {
  std::lock_guard<std::mutex> lock(blocksMutex);
  for (Block& block : blocks) {
    if (!pending(block)) continue;
    // The device may deliver less than was prepared: 512 prepared and 100 committed leaves a
    // 100-byte block. With length 0 the block has size 0 and consumed 0, so it still counts as
    // pending and the next Prepare reuses it.
    block.data.resize(std::min<std::size_t>(length, block.data.size()));
    block.consumed = 0;
    if (tilo::impl::trace_stream())
      Log::printf(7, "stream: committed %lu bytes, (%lu buffers in queue, %lu wunps), %p",
                  static_cast<unsigned long>(block.data.size()),
                  static_cast<unsigned long>(blocks.size()),
                  static_cast<unsigned long>(waiting.size()), static_cast<void*>(this));
    return;
  }
}

unsigned StreamContext::inAvailLocked() const {
  if (blocks.empty()) return 0;
  const Block& head = blocks.front();
  return static_cast<unsigned>(head.data.size() - std::min<std::size_t>(head.consumed,
                                                                         head.data.size()));
}

unsigned StreamContext::InAvail() {
  std::lock_guard<std::mutex> lock(blocksMutex);
  return inAvailLocked();
}

std::size_t StreamContext::BufferedBytes() {
  std::lock_guard<std::mutex> lock(blocksMutex);
  std::size_t total = 0;
  for (const Block& block : blocks)
    if (!pending(block)) total += block.data.size() - block.consumed;
  return total;
}

std::size_t StreamContext::BufferedBlocks() {
  std::lock_guard<std::mutex> lock(blocksMutex);
  return static_cast<std::size_t>(
      std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return !pending(b); }));
}

const std::uint8_t* StreamContext::LockData(unsigned& length) {
  // Locked by hand, not by a guard, since the returned pointer is valid only while the block
  // cannot change. Until Consume, calling InAvail or another method that takes blocksMutex on this
  // thread would deadlock.
  blocksMutex.lock();
  length = inAvailLocked();
  if (length == 0) {
    blocksMutex.unlock();
    return nullptr;
  }
  const Block& head = blocks.front();
  return reinterpret_cast<const std::uint8_t*>(head.data.data()) + head.consumed;
}

unsigned StreamContext::Consume(unsigned length) {
  Block& head = blocks.front();
  const std::size_t size = head.data.size();
  // The sum is formed in size_t so it cannot wrap at 32 bits, then capped: size 512, consumed 500
  // and length 100 give 512, and the block is dropped.
  head.consumed = static_cast<std::uint32_t>(std::min<std::size_t>(head.consumed + std::size_t{length}, size));
  // Copied out because pop_front destroys the block that head refers to.
  const unsigned consumed = head.consumed;
  if (consumed >= size) {
    if (tilo::impl::trace_stream())
      Log::printf(7, "stream: remove buffer %d bytes (%lu buffers in queue)",
                  static_cast<int>(size), static_cast<unsigned long>(blocks.size() - 1));
    blocks.pop_front();
  } else if (tilo::impl::trace_stream()) {
    Log::printf(7, "stream: advanced buffer by %d bytes (%d bytes remain)",
                static_cast<int>(length), static_cast<int>(size - consumed));
  }
  blocksMutex.unlock();
  return consumed;
}

bool StreamContext::PostponeWunp(std::shared_ptr<WUNP_common> record) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  // A newcomer queues behind earlier waiters even when data is there, which keeps requests in
  // arrival order. With waitingMutex held from this check to the push, a thread that commits and
  // then calls LockWunp finds the record queued if its data was not seen here.
  if (InAvail() != 0 && waiting.empty()) return false;
  if (tilo::impl::trace_stream())
    Log::printf(7, "stream: irp #%d was postponed (%lu wunps)", static_cast<int>(record->Irp),
                static_cast<unsigned long>(waiting.size() + 1));
  waiting.push_back(std::move(record));
  return true;
}

std::shared_ptr<WUNP_common> StreamContext::LockWunp() {
  waitingMutex.lock();
  if (waiting.empty()) {
    waitingMutex.unlock();
    return nullptr;
  }
  return waiting.front();
}

void StreamContext::PopWunp() {
  // A record with Stream set stays at the front, so the next LockWunp returns it again.
  if (!waiting.empty() && !waiting.front()->Stream) waiting.pop_front();
  waitingMutex.unlock();
}

std::size_t StreamContext::WaitingCount() {
  std::lock_guard<std::mutex> lock(waitingMutex);
  return waiting.size();
}

void storeStreamContext(std::shared_ptr<StreamContext> context) {
  if (!context) return;
  // The key is computed once, so deviceId, interfaceNumber and pipeIndex must be set before the
  // context is stored.
  const auto key = std::make_pair(context->deviceId, context->pipeKey());
  std::lock_guard<std::mutex> lock(g_contexts_mtx);
  g_stream_pipes[key] = context;
  g_stream_contexts[context.get()] = std::move(context);
}

std::shared_ptr<StreamContext> getStreamContext(const void* address) {
  std::lock_guard<std::mutex> lock(g_contexts_mtx);
  const auto found = g_stream_contexts.find(address);
  return found == g_stream_contexts.end() ? nullptr : found->second;
}

std::shared_ptr<StreamContext> getStreamContext(unsigned deviceId, unsigned char interfaceNumber,
                                                unsigned char pipeIndex) {
  std::lock_guard<std::mutex> lock(g_contexts_mtx);
  // Must match pipeKey(): interface 1 with pipe 2 gives 258.
  const auto pipe = g_stream_pipes.find({deviceId, interfaceNumber * 256u + pipeIndex});
  if (pipe == g_stream_pipes.end()) return nullptr;
  std::shared_ptr<StreamContext> context = pipe->second.lock();
  // The weak entry can still lock while someone holds an erased context, hence the second check
  // against the registry.
  if (!context || g_stream_contexts.count(context.get()) == 0) return nullptr;
  return context;
}

void collectStreamContexts(std::vector<std::shared_ptr<StreamContext>>& out, const void* owner) {
  out.clear();
  // Taken after out.clear(), so contexts dropped there are not destroyed under the registry lock.
  std::lock_guard<std::mutex> lock(g_contexts_mtx);
  for (auto it = g_stream_contexts.begin(); it != g_stream_contexts.end();) {
    if (it->second->owner == owner || it->second->owner == nullptr) {
      out.push_back(std::move(it->second));
      it = g_stream_contexts.erase(it);
    } else {
      ++it;
    }
  }
}

void eraseStreamContext(const void* address) {
  std::shared_ptr<StreamContext> last;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(g_contexts_mtx);
  const auto found = g_stream_contexts.find(address);
  if (found == g_stream_contexts.end()) return;
  last = std::move(found->second);
  g_stream_contexts.erase(found);
}

std::vector<std::shared_ptr<StreamContext>> registeredStreamContexts(const void* owner) {
  std::vector<std::shared_ptr<StreamContext>> out;
  std::lock_guard<std::mutex> lock(g_contexts_mtx);
  for (const auto& entry : g_stream_contexts)
    if (entry.second->owner == owner) out.push_back(entry.second);
  return out;
}
