/*
 * Stands in as the usbfs host while it lives, resetting the kernel facts after each switch of
 * host.
 */
#include "testing/usb/fake_host.h"

#include "usb/engine/usbfs/kernel_facts.h"

namespace corvane::testing::usb {

FakeHost::FakeHost(std::optional<std::string> release) : release_(std::move(release)) {
  tilo::usbfs::setHost(this);
  tilo::resetKernelFacts();
}

FakeHost::~FakeHost() {
  tilo::usbfs::setHost(nullptr);
  tilo::resetKernelFacts();
}

}  // namespace corvane::testing::usb
