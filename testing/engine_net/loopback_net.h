#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/semaphore.h"
#include "core/work_loop.h"
#include "usb/engine/core/translator.h"
#include "usb/engine/net/net.h"

namespace tilo::testing {

// One end of a loopback link between two engine transports (see README.md).
class LoopbackNet final : public Net {
 public:
  struct Options {
    unsigned deviceId = 0;
    ECompr compression = kComprNone;  // the link's compression
    std::string key;                  // RC4 key; empty: no cipher
    quenmark::Device device;
    // Packets kept for wire(); 0 keeps none. A test that inspects the link
    // asks for what it needs, so that a long run keeps no copy of its bytes.
    std::size_t wireLog = 0;
  };

  // Type-word bits of the link.
  static constexpr std::uint32_t kWireCompressed = 0x80000000u;
  static constexpr std::uint32_t kWireEnciphered = 0x40000000u;
  static constexpr std::uint32_t kWireLz4 = 32;
  static constexpr std::uint32_t kWireZlib = 16;

  struct WirePacket {
    std::uint32_t typeWord = 0;
    std::vector<std::uint8_t> payload;  // as it crossed the link
  };

  explicit LoopbackNet(Options options);
  ~LoopbackNet() override;
  LoopbackNet(const LoopbackNet&) = delete;
  LoopbackNet& operator=(const LoopbackNet&) = delete;

  // Joins two ends; either may go first.
  static void join(LoopbackNet& a, LoopbackNet& b);

  const quenmark::Device& getDevice() const override { return options_.device; }
  unsigned getDeviceId() const override { return options_.deviceId; }
  std::string getpeername() const override { return {}; }
  ECompr compress() override { return kComprNone; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const buffer& packet, unsigned* size) override;
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override;
  bool dequeue(unsigned long long urbHandle) override;

  // createCrypt, startup on the loop, init data once; the startup result.
  int launch(std::shared_ptr<NetTranslator> translator,
             const std::function<void(usb_device_speed)>& onSpeed = {});
  // shutdown on the loop, then the translator is released.
  void terminate();
  // Records that arrive while no translator is launched.
  using Sink = std::function<void(std::shared_ptr<WUNP_in>)>;
  void setRecordSink(Sink sink);
  // While broken, send writes nothing and returns 1.
  void breakLink(bool broken);
  // Runs at the start of every send, on the sender's thread: work of another
  // thread that a test puts between a send's start and its result.
  void onSend(std::function<void()> hook);
  // Hands bytes to the receive path as if they had crossed the link.
  void receiveWire(std::uint32_t typeWord, std::vector<std::uint8_t> payload);

  // The first Options::wireLog packets this end put on the link, in order.
  std::vector<WirePacket> wire() const;
  // Changes how many packets wire() keeps from now on.
  void keepWire(std::size_t packets);
  // Records delivered and packets dropped by the receive path.
  unsigned delivered() const;
  unsigned dropped() const;
  // Waits until `count` records were delivered; false on time-out.
  bool waitDelivered(unsigned count, std::chrono::milliseconds timeout) const;
  // Waits until everything queued on the work loop has run.
  void drainLoop();
  corvane::Core::WorkLoop::Ptr loop() const { return loop_; }

 private:
  struct Link;
  // A packet on its way: `bytes` from `offset` on are the payload as it
  // crossed the link. A plain packet travels in the sender's own buffer
  // (its storage when the sender handed it over), as a real link's send and
  // receive copy it once each way and the engine then reads it once.
  struct InFlight {
    std::uint32_t typeWord = 0;
    buffer bytes;
    std::size_t offset = 0;
  };

  void receiver();
  void handle(InFlight packet);
  void counted(std::atomic<unsigned>& count);

  const Options options_;
  corvane::Core::WorkLoop::Ptr loop_;
  std::shared_ptr<Link> link_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // delivered and dropped counts
  // One unit per packet in the inbox and one for stopping: the receive
  // thread wakes as from a socket's wait, with no lock held by its waker.
  corvane::Core::Semaphore inboxReady_;
  std::shared_ptr<NetTranslator> translator_;
  Crypt crypt_;
  std::shared_ptr<const Sink> sink_;
  std::mutex sinkCall_;  // held while the sink runs and while it is replaced
  bool broken_ = false;
  std::function<void()> onSend_;
  // Whether onSend_ is set: a send without a hook takes no lock for it.
  std::atomic<bool> hooked_{false};
  std::vector<WirePacket> sent_;
  std::size_t wireLog_ = 0;
  std::deque<InFlight> inbox_;
  bool stopping_ = false;
  std::atomic<unsigned> delivered_{0};
  std::atomic<unsigned> dropped_{0};
  mutable std::atomic<int> countWaiters_{0};  // in waitDelivered
  unsigned largestPayload_ = 0;
  unsigned retries_ = 0;
  std::thread receiver_;
};

}  // namespace tilo::testing
