#pragma once

// Shared pieces of the usbfs tests: URBs with room for packets, a completion
// collector, and a fixture with the simulated kernel, host and log capture.

#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "tests/usb/engine/core/engine_log_capture.h"
#include "usb/engine/core/log.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace corvane::testing::usb {

// A URB with its own data buffer and room for `packets` descriptors.
class TestUrb {
 public:
  TestUrb(unsigned char type, unsigned char endpoint, std::size_t length, int packets = 0)
      : storage_((sizeof(usbdevfs_urb) + static_cast<std::size_t>(packets) *
                                             sizeof(usbdevfs_iso_packet_desc) + 7) / 8),
        data(length) {
    urb_ = new (storage_.data()) usbdevfs_urb{};
    urb_->type = type;
    urb_->endpoint = endpoint;
    urb_->buffer = data.empty() ? nullptr : data.data();
    urb_->buffer_length = static_cast<int>(length);
    urb_->number_of_packets = packets;
  }
  usbdevfs_urb* get() { return urb_; }
  usbdevfs_urb* operator->() { return urb_; }
  usbdevfs_iso_packet_desc& packet(int i) { return urb_->iso_frame_desc[i]; }

  static TestUrb control(const usb_ctrlrequest& setup, std::size_t extra = 0) {
    TestUrb urb(USBDEVFS_URB_TYPE_CONTROL, 0, 8 + setup.wLength + extra);
    std::memcpy(urb.data.data(), &setup, 8);
    return urb;
  }

 private:
  std::vector<std::uint64_t> storage_;
  usbdevfs_urb* urb_;

 public:
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> pattern(std::size_t length, unsigned seed) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + seed) & 0xff);
  return bytes;
}

// Collects what the completion callback sees, and on which thread.
class Completions {
 public:
  void operator()(usbdevfs_urb* urb) {
    std::lock_guard<std::mutex> lock(mutex_);
    urbs_.push_back(urb);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
  }
  tilo::USBDeviceProxy::Completion callback() {
    return [this](usbdevfs_urb* urb) { (*this)(urb); };
  }
  // Waits until `count` URBs came back (bounded so a fault fails, not hangs).
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return urbs_.size() >= count; });
  }
  std::vector<usbdevfs_urb*> urbs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return urbs_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<usbdevfs_urb*> urbs_;
  std::vector<std::thread::id> threads_;
};

inline usb_ctrlrequest setupPacket(int type, int request, int value, int index, int length) {
  usb_ctrlrequest setup{};
  setup.bRequestType = static_cast<__u8>(type);
  setup.bRequest = static_cast<__u8>(request);
  setup.wValue = static_cast<__u16>(value);
  setup.wIndex = static_cast<__u16>(index);
  setup.wLength = static_cast<__u16>(length);
  return setup;
}

// The engine's log lines ("level|tag|message"), one capture for the program.
using EngineLog = tilo::testing::EngineLogCapture;

inline constexpr const char* kNode = "/dev/bus/usb/001/004";

// The engine's log captured at debug level, a simulated kernel and host.
class UsbfsTest : public ::testing::Test {
 protected:
  explicit UsbfsTest(std::optional<std::string> release = "6.1.0")
      : log(EngineLog::Get()), host(std::move(release)) {
    Core::Logging::SetLevel(Core::Logging::kDebug, Log::kChannel);
    log.Clear();
    kernel.install();
  }

  // A simulated device at kNode behind an open, active proxy.
  tilo::USBDeviceProxy activeProxy(const SimOptions& options = {}) {
    kernel.addDevice(kNode, options);
    tilo::USBDeviceProxy proxy(completions.callback());
    EXPECT_EQ(proxy.open(kNode), 0);
    EXPECT_EQ(proxy.activate(), 0);
    return proxy;
  }

  EngineLog& log;
  FakeHost host;
  FakeUsbfs kernel;
  Completions completions;
};

}  // namespace corvane::testing::usb
