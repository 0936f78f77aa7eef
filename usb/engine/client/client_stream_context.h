#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "usb/engine/core/wunp_out.h"
#include "usb/engine/server/stream_context.h"

namespace tilo::client {

// The attaching side's stream of one IN pipe: data the sharing side pushes
// without a request, and the kernel URBs that wait for it (guarded by the
// base's waitingMutex). Destroying it drops the URBs without completing them.
class LinuxStreamContext : public StreamContext {
 public:
  using Entry = std::pair<vhci::urb::type, WUNP_out::Giveback>;

  // Queues a copy of the URB (sharing its buffers) and its completion.
  void EnqueueUrb(const vhci::urb::type& urb, const WUNP_out::Giveback& completion);
  // The first queued entry, taken out of the queue.
  bool TakeUrb(Entry& entry);
  // Puts an entry back at the head of the queue.
  void ReturnUrb(Entry entry);

 private:
  std::deque<Entry> urbs_;
};

// A registered stream context of the attaching side with empty queues.
std::shared_ptr<LinuxStreamContext> createStreamContext(void* owner, std::uint32_t deviceId,
                                                        std::uint8_t interfaceNumber,
                                                        std::uint8_t pipeIndex,
                                                        std::uint8_t endpointAddress,
                                                        std::int32_t pipeType,
                                                        std::uint32_t requestSize,
                                                        std::uint32_t openingIrp);

}  // namespace tilo::client
