#pragma once

#include <functional>
#include <memory>

#include "usb/engine/core/wunp.h"
#include "usb/engine/vhci/vhci.h"

// The attaching side's request record, kept by IRP number until its reply
// arrives.
struct WUNP_out : WUNP_common {
  using Response = std::function<void(std::shared_ptr<WUNP_out>, std::shared_ptr<WUNP_in>)>;
  using Giveback = std::function<void(const vhci::urb::type&)>;

  // The kernel URB it forwards (sharing its buffers).
  vhci::urb::type urb;
  // Seconds of Time::getHighTimer after which an isochronous OUT request
  // counts as expired.
  double expires = 0;
  // Takes the reply; may be empty.
  Response response;
  // Gives the URB back to the kernel.
  Giveback giveback;
};
