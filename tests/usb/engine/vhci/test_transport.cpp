/*
 * Receives URBs through enqueue() and completes them on a worker thread or leaves them for the
 * test. run() takes each URB from incoming_: a control request goes through answer() to finish(),
 * which calls the give-back, while other transfers move to held_ for nextHeld() or a cancellation.
 * dequeue() records the handle and, once keep_ is set, also queues it for the worker. One mutex
 * guards the queues, records and flags, and one condition variable wakes both the worker and
 * waiting tests.
 */
#include "tests/usb/engine/vhci/test_transport.h"

#include <algorithm>
#include <string>

namespace corvane::testing {
namespace {

const std::vector<std::uint8_t> kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0xff, 0x00, 0x00, 0x40, 0x34,
                                                     0x12, 0x78, 0x56, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};
const std::vector<std::uint8_t> kConfiguration = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,  // configuration 1
    0x09, 0x04, 0x00, 0x00, 0x01, 0xff, 0x00, 0x00, 0x00,  // vendor interface
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
};

}  // namespace

// thread_ is the last member declared in the class, so run() starts after the mutex, queues and
// flags it uses have been constructed.
TestTransport::TestTransport(unsigned id)
    : id_(id),
      device_("node-" + std::to_string(id), "", 5000, "usb1", std::to_string(id)),
      thread_([this] { run(); }) {
  Net::Store(id_, this);
}

// Unregisters first, then stops and joins the worker while the members it uses still exist. URBs
// left in incoming_ or held_ are destroyed without a give-back.
TestTransport::~TestTransport() {
  Net::Remove(id_, this);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

int TestTransport::enqueue(const vhci::urb::type& urb, const Giveback& giveback) {
  std::lock_guard lock(mutex_);
  // A refused URB leaves no entry in control_ or out_, so those records cover accepted URBs only.
  if (refuse_ != 0) return refuse_;
  if (urb.transfer == vhci::urb::ctrl) control_.emplace_back(urb.bRequest, urb.wValue);
  if (!vhci::urb::dir_in(urb)) {
    const auto bytes = urb.buffer.bytes();
    out_.emplace_back(bytes.begin(), bytes.end());
  }
  incoming_.push_back({urb, giveback});
  changed_.notify_all();
  return 0;
}

bool TestTransport::dequeue(unsigned long long urbHandle) {
  std::lock_guard lock(mutex_);
  dequeued_.push_back(urbHandle);
  if (keep_) cancels_.push_back(urbHandle);
  changed_.notify_all();
  return true;
}

std::vector<std::uint64_t> TestTransport::dequeued() const {
  std::lock_guard lock(mutex_);
  return dequeued_;
}

void TestTransport::cancelHeldOnDequeue() {
  std::lock_guard lock(mutex_);
  keep_ = true;
}

std::size_t TestTransport::heldCount() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void TestTransport::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !incoming_.empty() || !cancels_.empty(); });
    if (stopping_) return;
    if (!cancels_.empty()) {
      const std::uint64_t handle = cancels_.front();
      cancels_.pop_front();
      const auto it = std::find_if(held_.begin(), held_.end(),
                                   [handle](const Held& h) { return h.urb.handle == handle; });
      if (it == held_.end()) continue;
      Held h = std::move(*it);
      held_.erase(it);
      // The give-back runs unlocked: the mutex is not recursive, so a callback that called
      // enqueue() or dequeue() would otherwise deadlock.
      lock.unlock();
      finish(h, vhci::urb::canceled);
      lock.lock();
      continue;
    }
    Held h = std::move(incoming_.front());
    incoming_.pop_front();
    if (h.urb.transfer != vhci::urb::ctrl) {
      held_.push_back(std::move(h));
      // nextHeld() waits on the same condition variable, so it has to be woken when held_ grows.
      changed_.notify_all();
      continue;
    }
    lock.unlock();
    answer(h);
    lock.lock();
  }
}

// The control requests of enumeration, answered as the remote device would.
void TestTransport::answer(Held& h) {
  const vhci::urb::type& u = h.urb;
  const std::vector<std::uint8_t>* block = nullptr;
  if (u.bRequest == 6 && u.wValue == 0x0100) block = &kDeviceDescriptor;
  if (u.bRequest == 6 && u.wValue == 0x0200) block = &kConfiguration;
  if (block) {
    // The reply is cut to wLength: asking for 9 bytes of the 25-byte configuration returns its
    // first 9, and asking for 255 returns all 25.
    const std::size_t n = std::min<std::size_t>(u.wLength, block->size());
    return finish(h, vhci::urb::success, std::vector<std::uint8_t>(block->begin(), block->begin() + n));
  }
  if (u.bRequest == 9 && u.bRequestType == 0) return finish(h, vhci::urb::success);
  finish(h, vhci::urb::stall);
}

void TestTransport::finish(Held& h, vhci::urb::status status, const std::vector<std::uint8_t>& in) {
  vhci::urb::type u = h.urb;
  u.status = status;
  if (vhci::urb::dir_in(u)) u.buffer.assign(in.data(), in.size());
  h.giveback(u);
}

void TestTransport::refuseWith(int result) {
  std::lock_guard lock(mutex_);
  refuse_ = result;
}

std::optional<TestTransport::Held> TestTransport::nextHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return !held_.empty(); })) return std::nullopt;
  Held h = std::move(held_.front());
  held_.pop_front();
  return h;
}

bool TestTransport::waitDequeued(std::uint64_t handle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Searches the whole record, so a cancellation that arrived before this call is found at once.
  return changed_.wait_for(lock, timeout, [&] {
    return std::find(dequeued_.begin(), dequeued_.end(), handle) != dequeued_.end();
  });
}

std::vector<std::pair<std::uint8_t, std::uint16_t>> TestTransport::controlSeen() const {
  std::lock_guard lock(mutex_);
  return control_;
}

std::vector<std::vector<std::uint8_t>> TestTransport::outData() const {
  std::lock_guard lock(mutex_);
  return out_;
}

}  // namespace corvane::testing
