#pragma once

// A link transport for the virtual host controller tests: it registers under
// its device id, answers the enumeration requests of a small vendor device
// from its own thread, and holds every other URB until the test finishes it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "usb/engine/net/net.h"

namespace corvane::testing {

class TestTransport final : public Net {
 public:
  struct Held {
    vhci::urb::type urb;
    Giveback giveback;
  };

  explicit TestTransport(unsigned id);
  ~TestTransport() override;

  const quenmark::Device& getDevice() const override { return device_; }
  unsigned getDeviceId() const override { return id_; }
  std::string getpeername() const override { return {}; }
  tilo::ECompr compress() override { return tilo::ECompr{}; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const tilo::buffer&, unsigned*) override { return 0; }
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override;
  bool dequeue(unsigned long long urbHandle) override;

  // enqueue answers this instead of accepting (0 accepts).
  void refuseWith(int result);
  // The next URB held for the test.
  std::optional<Held> nextHeld(std::chrono::milliseconds timeout);
  // Completes a held URB from the calling thread: the status, and for an IN
  // URB the bytes transferred. Returns what the give-back returned.
  static void finish(Held& held, vhci::urb::status status, const std::vector<std::uint8_t>& in = {});
  bool waitDequeued(std::uint64_t handle, std::chrono::milliseconds timeout);
  // Every handle a cancellation named, in order.
  std::vector<std::uint64_t> dequeued() const;
  // From now on the transport keeps the URBs it holds (nextHeld takes none)
  // and, as a translator does, gives a held URB back cancelled when a
  // cancellation names it, on its own thread; other handles it ignores.
  void cancelHeldOnDequeue();
  std::size_t heldCount() const;
  // Every setup packet this transport saw (bRequest, wValue), in order.
  std::vector<std::pair<std::uint8_t, std::uint16_t>> controlSeen() const;
  // OUT bytes of the URBs seen, by handle order.
  std::vector<std::vector<std::uint8_t>> outData() const;

 private:
  void run();
  void answer(Held& held);

  const unsigned id_;
  quenmark::Device device_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Held> incoming_;
  std::deque<Held> held_;
  std::vector<std::uint64_t> dequeued_;
  std::deque<std::uint64_t> cancels_;
  bool keep_ = false;
  std::vector<std::pair<std::uint8_t, std::uint16_t>> control_;
  std::vector<std::vector<std::uint8_t>> out_;
  int refuse_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvane::testing
