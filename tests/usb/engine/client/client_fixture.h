/*
 * Builds USB request blocks by hand and drives them through a client whose link loops back to a
 * scripted peer, so a test can examine both the records sent and the completions given back. A
 * test launches the client first, which blocks until a speed is reported, and then enqueues URBs
 * with a completion collector. The peer answers from a device model or stays silent, depending on
 * the answer function installed at that moment. Completions and speeds are stored under a mutex
 * and awaited through a condition variable, so they may arrive on other threads.
 */
#pragma once

// A client on one end of a loopback link, the scripted far side on the other.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "testing/engine_net/loopback_net.h"
#include "testing/engine_rig/scripted_far_side.h"
#include "tests/usb/engine/core/engine_log_capture.h"
#include "usb/engine/client/client.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/wunp_out.h"

namespace tilo::testing {

using namespace std::chrono_literals;
inline constexpr auto kWait = 5s;

// Completions given back to the kernel, in order.
class Completions {
 public:
  // The callback holds a plain pointer to this collector, so the collector must outlive every
  // request enqueued with it.
  WUNP_out::Giveback fn() {
    return [this](const vhci::urb::type& urb) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(urb);
      changed_.notify_all();
    };
  }
  // Counts all completions since construction, including those that came before the call. To wait
  // for a second one on the same collector, pass 2, not 1. False means the timeout passed.
  bool wait(std::size_t count, std::chrono::milliseconds timeout = kWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done_.size() >= count; });
  }
  std::vector<vhci::urb::type> all() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
  }
  vhci::urb::type at(std::size_t i) { return all().at(i); }
  std::size_t count() { return all().size(); }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<vhci::urb::type> done_;
};

// Kernel URBs as the controller thread hands them over.
inline std::uint64_t nextHandle() {
  // Incremented before use, so the first handle is 0x1001 and none is 0, which enqueue refuses.
  static std::atomic<std::uint64_t> handle{0x1000};
  return ++handle;
}

inline vhci::urb::type bulkUrb(std::uint8_t ep, std::size_t inLength,
                               const std::vector<std::uint8_t>& out = {},
                               vhci::urb::xfer type = vhci::urb::bulk) {
  vhci::urb::type urb;
  urb.handle = nextHandle();
  urb.transfer = type;
  urb.epadr = ep;
  urb.devadr = 1;
  // Bit 7 of the address means IN: 0x81 gets a buffer of inLength bytes and ignores out, 0x02
  // copies out and ignores inLength.
  if (ep & 0x80) {
    urb.buffer.resize(inLength);
  } else {
    urb.buffer.assign(out.data(), out.size());
  }
  return urb;
}

inline vhci::urb::type controlUrb(std::uint8_t requestType, std::uint8_t request,
                                  std::uint16_t value, std::uint16_t index, std::uint16_t length,
                                  const std::vector<std::uint8_t>& out = {}) {
  vhci::urb::type urb;
  urb.handle = nextHandle();
  urb.transfer = vhci::urb::ctrl;
  urb.devadr = 1;
  urb.bRequestType = requestType;
  urb.bRequest = request;
  urb.wValue = value;
  urb.wIndex = index;
  urb.wLength = length;
  // For OUT, length goes into wLength unchecked against out, so the caller has to pass matching
  // values.
  if (requestType & 0x80) {
    urb.buffer.resize(length);
  } else if (!out.empty()) {
    urb.buffer.assign(out.data(), out.size());
  }
  return urb;
}

inline vhci::urb::type isochUrb(std::uint8_t ep, const std::vector<std::uint32_t>& lengths,
                                const std::vector<std::uint8_t>& out = {}) {
  vhci::urb::type urb;
  urb.handle = nextHandle();
  urb.transfer = vhci::urb::isoc;
  urb.epadr = ep;
  urb.devadr = 1;
  // Running sum of the lengths: {10, 10, 10} gives offsets 0, 10 and 20, and the final 30 sizes an
  // IN buffer.
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    vhci::urb::iso_packet p;
    p.offset = offset;
    p.packet_length = lengths[i];
    // Packet i needs (i + 1) descriptors' worth of storage, so the table grows before the write.
    urb.iso_packets.resize((i + 1) * vhci::urb::kIsoPacketSize);
    vhci::urb::set_iso_packet(urb, i, p);
    offset += lengths[i];
  }
  if (ep & 0x80) {
    urb.buffer.resize(offset);
  } else {
    urb.buffer.assign(out.data(), out.size());
  }
  return urb;
}

inline std::vector<std::uint8_t> bytesOf(const buffer& b) {
  const auto s = b.bytes();
  return {s.begin(), s.end()};
}

class ClientLink : public ::testing::Test {
 public:
  ClientLink()
      : near_(LoopbackNet::Options{nextId(), kComprNone, {}, {}}),
        far_(LoopbackNet::Options{nextId() + 5000, kComprNone, {}, {}}),
        side_(far_) {
    LoopbackNet::join(near_, far_);
    log().Clear();
  }
  // The destructor body runs before the members go, so the link is terminated while the model,
  // mutex and speed list used by its callbacks still exist.
  ~ClientLink() override {
    if (client_) near_.terminate();
  }

  static unsigned nextId() {
    // Each fixture takes two values, for example 101 for the near end and 102 + 5000 = 5102 for
    // the far end.
    static std::atomic<unsigned> id{100};
    return ++id;
  }
  static EngineLogCapture& log() { return EngineLogCapture::Get(); }

  // Launches the client with the model device answering everything; the
  // speed the start sequence ended with.
  int launch(const ScriptedDevice& device = makeScriptedDevice()) {
    // The answer function reads model_ at each request, so a test can change the model later and
    // the next answer follows it.
    model_ = device;
    side_.setAnswer([this](const ScriptedFarSide::Record& r) {
      return ScriptedFarSide::answerFrom(model_, r, &side_);
    });
    return launchAsIs();
  }
  // Launches with whatever answer is set.
  int launchAsIs() {
    client_ = std::make_shared<Client>(&near_);
    EXPECT_EQ(near_.launch(client_, [this](usb_device_speed s) {
      std::lock_guard<std::mutex> lock(mutex_);
      speeds_.push_back(s);
      changed_.notify_all();
    }), 0);
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also catches a speed reported before the wait began. A timeout gives -1, which
    // differs from the 0 of a failed start.
    if (!changed_.wait_for(lock, kWait, [this] { return !speeds_.empty(); })) return -1;
    return speeds_.front();
  }
  void answerWithModel() {
    side_.setAnswer([this](const ScriptedFarSide::Record& r) {
      return ScriptedFarSide::answerFrom(model_, r, &side_);
    });
  }
  // With no answer function requests stay pending until the test replies, cancels or shuts down.
  void holdRequests() { side_.setAnswer({}); }

  // Sends one URB and waits for its completion.
  vhci::urb::type roundTrip(const vhci::urb::type& urb) {
    Completions done;
    EXPECT_EQ(client_->enqueue(urb, done.fn()), 0);
    EXPECT_TRUE(done.wait(1));
    // After a timeout the test has already failed, and an empty URB is returned because at(0)
    // would throw.
    return done.count() > 0 ? done.at(0) : vhci::urb::type{};
  }

  // Records are handled in arrival order: once a fresh round trip is
  // back, everything the far side sent before it has been handled.
  void flush() {
    // Replaces the answer function the test had installed; a held or spoiled answer has to be set
    // again afterwards.
    answerWithModel();
    roundTrip(bulkUrb(0x81, 1));
  }

  // The last request record the far side received.
  ScriptedFarSide::Record lastRequest() {
    const auto all = side_.received();
    return all.empty() ? nullptr : all.back();
  }

  LoopbackNet near_;
  LoopbackNet far_;
  // Constructed from far_, so it must stay declared after it.
  ScriptedFarSide side_;
  ScriptedDevice model_ = makeScriptedDevice();
  std::shared_ptr<Client> client_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> speeds_;
};

}  // namespace tilo::testing
