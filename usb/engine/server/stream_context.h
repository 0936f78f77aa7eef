#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/wunp.h"

// The read-ahead buffer of one IN pipe: blocks read from the device ahead of
// need, and the requests that wait for them. A producer fills a block through
// Prepare/Commit; consumers take bytes through LockData/Consume and requests
// through LockWunp/PopWunp. Lock order: waitingMutex before blocksMutex; the
// registry's lock is never held while a context's lock is taken.
class StreamContext {
 public:
  struct Block {
    std::uint32_t consumed = 0;
    tilo::buffer data;
  };

  StreamContext() = default;
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;
  virtual ~StreamContext();

  // --- producer ----------------------------------------------------------
  // `length` writable bytes: the first pending block resized, or a new
  // pending block from the buffer pool.
  std::uint8_t* Prepare(unsigned length);
  // The first pending block becomes available with `length` bytes (at most
  // its size); without a pending block nothing changes.
  void Commit(unsigned length);

  // --- consumer ----------------------------------------------------------
  // Unconsumed bytes of the head block (later blocks are not counted).
  unsigned InAvail();
  // The head block's unconsumed bytes with blocksMutex held, or null with the
  // mutex released and `length` 0.
  const std::uint8_t* LockData(unsigned& length);
  // After a LockData that gave data: consumes `length` bytes of the head
  // block (dropping it when used up), releases blocksMutex and returns the
  // block's consumed count after the addition.
  unsigned Consume(unsigned length);
  // Committed bytes not yet consumed, over all blocks.
  std::size_t BufferedBytes();
  // Committed blocks not yet used up.
  std::size_t BufferedBlocks();

  // --- waiting requests --------------------------------------------------
  // False (nothing queued) when data is buffered and nobody waits; otherwise
  // queues the record and answers true.
  bool PostponeWunp(std::shared_ptr<WUNP_common> record);
  // The front waiting record with waitingMutex held, or empty with it
  // released.
  std::shared_ptr<WUNP_common> LockWunp();
  // After a LockWunp that gave a record: drops it unless it has Stream set,
  // and releases waitingMutex.
  void PopWunp();
  std::size_t WaitingCount();

  unsigned pipeKey() const { return interfaceNumber * 256u + pipeIndex; }

  void* owner = nullptr;
  std::uint32_t deviceId = 0;
  std::uint8_t interfaceNumber = 0;
  std::uint8_t pipeIndex = 0;
  std::uint8_t endpointAddress = 0;
  std::int32_t pipeType = 0;
  std::uint32_t requestSize = 0;
  std::uint32_t openingIrp = 0;

  std::deque<Block> blocks;
  std::mutex blocksMutex;
  std::deque<std::shared_ptr<WUNP_common>> waiting;
  std::mutex waitingMutex;

 private:
  unsigned inAvailLocked() const;
};

// The process-wide registry of streams: by address while registered, and by
// (device id, pipe key) for the stream last stored for that pipe.
void storeStreamContext(std::shared_ptr<StreamContext> context);
std::shared_ptr<StreamContext> getStreamContext(const void* address);
std::shared_ptr<StreamContext> getStreamContext(unsigned deviceId, unsigned char interfaceNumber,
                                                unsigned char pipeIndex);
// Unregisters every context of `owner` (and those without owner) into `out`.
void collectStreamContexts(std::vector<std::shared_ptr<StreamContext>>& out, const void* owner);
void eraseStreamContext(const void* address);
// The registered contexts of `owner`, left registered.
std::vector<std::shared_ptr<StreamContext>> registeredStreamContexts(const void* owner);
