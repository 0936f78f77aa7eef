/*
 * Keeps the kernel URBs waiting on one stream in arrival order, with their completions, and builds
 * the contexts that hold them. URBs join at the back and leave from the front; one taken but not
 * yet served can go back in front.
 */
#include "usb/engine/client/client_stream_context.h"

namespace tilo::client {

void LinuxStreamContext::EnqueueUrb(const vhci::urb::type& urb,
                                    const WUNP_out::Giveback& completion) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  urbs_.emplace_back(urb, completion);
}

bool LinuxStreamContext::TakeUrb(Entry& entry) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  // `entry` is left untouched here, so it means something only after a true result.
  if (urbs_.empty()) return false;
  entry = std::move(urbs_.front());
  urbs_.pop_front();
  return true;
}

void LinuxStreamContext::ReturnUrb(Entry entry) {
  std::lock_guard<std::mutex> lock(waitingMutex);
  // At the head, since it was the oldest: with A, B queued, taking and returning A gives A, B
  // again.
  urbs_.push_front(std::move(entry));
}

std::shared_ptr<LinuxStreamContext> createStreamContext(void* owner, std::uint32_t deviceId,
                                                        std::uint8_t interfaceNumber,
                                                        std::uint8_t pipeIndex,
                                                        std::uint8_t endpointAddress,
                                                        std::int32_t pipeType,
                                                        std::uint32_t requestSize,
                                                        std::uint32_t openingIrp) {
  auto context = std::make_shared<LinuxStreamContext>();
  context->owner = owner;
  context->deviceId = deviceId;
  context->interfaceNumber = interfaceNumber;
  context->pipeIndex = pipeIndex;
  context->endpointAddress = endpointAddress;
  context->pipeType = pipeType;
  context->requestSize = requestSize;
  context->openingIrp = openingIrp;
  // Registered only once the fields are set, so a lookup does not find them half filled.
  storeStreamContext(context);
  return context;
}

}  // namespace tilo::client
