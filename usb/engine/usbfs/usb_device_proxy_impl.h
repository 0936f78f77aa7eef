#pragma once

// Inside of USBDeviceProxy, shared by the proxy and the URB splitting code.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "usb/engine/usbfs/kernel_facts.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace tilo {

namespace detail {

inline constexpr int kMaxSplitUrbs = 32;
inline constexpr int kSplitBulkLength = 16384;
inline constexpr int kMaxIsoPackets = 128;

// One split URB: a usbfs URB with room behind it for 128 packet descriptors.
class SplitRecord {
 public:
  SplitRecord() { new (storage_) usbdevfs_urb{}; }
  usbdevfs_urb* urb() { return reinterpret_cast<usbdevfs_urb*>(storage_); }

 private:
  alignas(usbdevfs_urb) unsigned char
      storage_[sizeof(usbdevfs_urb) + kMaxIsoPackets * sizeof(usbdevfs_iso_packet_desc)];
};

// The pieces of one caller's URB while they run.
struct SplitContext {
  explicit SplitContext(usbdevfs_urb* caller) : urb(caller) {}
  usbdevfs_urb* urb;
  std::vector<std::unique_ptr<SplitRecord>> records;
  std::atomic<std::uint32_t> submitted{0};
  std::atomic<std::uint32_t> completed{0};
  std::atomic<bool> finished{false};
  std::atomic<std::int32_t> abort{0};

  // A record copied from the caller's URB header, appended.
  usbdevfs_urb* addRecord();
  std::size_t indexOf(const usbdevfs_urb* record) const;
  bool allDone() const;
};

}  // namespace detail

class USBDeviceProxy::Impl {
 public:
  explicit Impl(const Completion& completion);
  ~Impl();

  int open(const std::string& path);
  int activate();
  int close();

  int submit(usbdevfs_urb* urb);
  int cancel(usbdevfs_urb* urb);

  // The request's result, or errno when it fails and raw is false.
  int ioctl(unsigned long request, void* argument, bool raw);
  bool schedule_async_write();
  // One reaped URB, or null with the reason in *error (0 when none).
  usbdevfs_urb* get_completed_urb(bool nodelay, int* error);
  int pread(void* buffer, std::size_t size, off_t offset, std::size_t* got);
  int control(int requestType, int request, int value, int index, void* data, int length);

  // URB splitting (usb/engine/usbfs/urb_split.cpp).
  bool needs_split(const usbdevfs_urb* urb) const;
  int submit_split(usbdevfs_urb* urb);
  int cancel_split(usbdevfs_urb* urb);
  void complete_split(usbdevfs_urb* urb);

  Completion completion_;
  std::string path_;
  int fd_ = -1;
  bool cached_ = false;
  const KernelFacts facts_;  // a copy: fixed for the life of the proxy
  std::uint64_t generation_ = 0;  // raised by close; stale posted work checks it

  using ContextPtr = std::shared_ptr<detail::SplitContext>;
  std::unordered_map<const usbdevfs_urb*, ContextPtr> splits_;
  std::mutex splitMutex_;

  boost::asio::io_context io_;
  boost::asio::posix::stream_descriptor readiness_;
  std::unique_ptr<std::thread> reaper_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;

 private:
  void on_writable(const boost::system::error_code& error);
  void close_descriptor();

  std::unique_ptr<detail::SplitContext> cut(usbdevfs_urb* urb);
  std::unique_ptr<detail::SplitContext> cut_bulk(usbdevfs_urb* urb);
  std::unique_ptr<detail::SplitContext> cut_isoc(usbdevfs_urb* urb);
  void split_limit(const usbdevfs_urb* urb);
  int cancel_records(detail::SplitContext& context);
  void abort_rest(const ContextPtr& context);
  void finish(const ContextPtr& context);
  ContextPtr find_context(const usbdevfs_urb* caller);
};

}  // namespace tilo
