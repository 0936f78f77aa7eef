#pragma once

#include <cstdint>
#include <memory>

#include "usb/engine/core/translator.h"

namespace tilo {

// The attaching side of a link: kernel URBs of the virtual device become
// request records for the sharing node, and its replies complete them.
class Client : public NetTranslator {
 public:
  class Impl;

  explicit Client(Net* net);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Crypt createCrypt(const std::function<void(usb_device_speed)>& onSpeed) override;
  int startup() override;
  void shutdown() override;
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override;
  int dequeue(unsigned long long urbHandle) override;
  double getReadTimeout() const override { return 0.5; }
  int onReadTimeout() override;

  // The next request takes `last` + 1 (tests start near the wrap).
  void setLastIrp(std::uint32_t last);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tilo
