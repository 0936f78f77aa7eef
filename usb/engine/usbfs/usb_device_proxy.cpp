/*
 * Runs one usbfs device file: it reaps finished URBs on its own thread and performs synchronous
 * control transfers and device ioctls. The public class forwards to a shared Impl. Asynchronous
 * use needs open(), then activate(), then submit(): the reaper waits for the descriptor to become
 * writable, and on_writable() passes each finished URB to the split bookkeeping or straight to the
 * callback. Submitting threads and the reaper share that bookkeeping under splitMutex_. close()
 * stops the loop and joins the reaper before it gives up the descriptor.
 */
#include "usb/engine/usbfs/usb_device_proxy.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "usb/engine/core/log.h"
#include "usb/engine/core/run.h"
#include "usb/engine/usbfs/usb_device_proxy_impl.h"
#include "usb/engine/usbfs/usbfs_kernel.h"
#include "usb/engine/usbfs/usbfs_paths.h"

namespace tilo {
namespace {

constexpr unsigned kControlTimeoutMs = 5000;
// Must stay equal to the usercontext that SplitContext::addRecord() writes.
void* const kSplitMark = reinterpret_cast<void*>(~std::uintptr_t{0});
// Gives path() something to refer to when the proxy is empty.
const std::string kNoPath;

}  // namespace

// ---------------------------------------------------------------------------
// Impl: device file, reaper

USBDeviceProxy::Impl::Impl(const Completion& completion)
    : completion_(completion), facts_(kernelFacts()), readiness_(io_) {
  splits_.max_load_factor(1.0f);
}

USBDeviceProxy::Impl::~Impl() { close(); }

// Prefers a descriptor from getCachedDevice() and opens the path only when there is none. A cached
// descriptor is not closed by this class, neither on failure here nor in close_descriptor(). The
// members are set last, so a failed open leaves the object closed.
int USBDeviceProxy::Impl::open(const std::string& path) {
  if (path.empty()) return EINVAL;
  if (fd_ >= 0) return EALREADY;
  int fd = getCachedDevice(path);
  const bool cached = fd >= 0;
  if (!cached) {
    fd = usbfs::kernel().open(path.c_str(), O_RDWR);
    if (fd < 0) return errno;
  }
  boost::system::error_code error;
  readiness_.assign(usbfs::kernel().readiness(fd), error);
  if (error) {
    if (!cached) usbfs::kernel().close(fd);
    return error.value();
  }
  fd_ = fd;
  cached_ = cached;
  path_ = path;
  return 0;
}

// Needs a callback (else EOPNOTSUPP), an open file (else EBADFD) and no running reaper (else
// EALREADY).
int USBDeviceProxy::Impl::activate() {
  if (!completion_) return EOPNOTSUPP;
  if (fd_ < 0) return EBADFD;
  if (work_ || (reaper_ && reaper_->joinable())) return EALREADY;
  // close() leaves io_ stopped, and a stopped context would return from its run at once.
  io_.restart();
  // Keeps the loop alive while no wait or handler is pending.
  work_.emplace(io_.get_executor());
  try {
    const std::string name = path_.empty() ? "<null>" : path_;
    reaper_ = std::make_unique<std::thread>([this, name] {
      ::pthread_setname_np(::pthread_self(), "usbfs reaper");
      run(io_, [this] { return schedule_async_write(); }, name.c_str());
    });
  } catch (const std::exception& error) {
    Log::printf(3, "USBDeviceProxy::%s() exception: %s", "activate", error.what());
    // Without this, a later activate() would be refused with EALREADY although no thread is
    // running.
    work_.reset();
    return ECHILD;
  }
  return 0;
}

int USBDeviceProxy::Impl::close() {
  if (reaper_ && reaper_->get_id() == std::this_thread::get_id()) {
    // The reaper cannot join itself; the owner closes from its own thread.
    Log::printf(3, "%s(%s): called on the reaper thread", "close", path_.c_str());
    return EDEADLK;
  }
  if (reaper_ && reaper_->joinable()) {
    // The descriptor belongs to the reaper's loop while it runs; it is
    // cancelled there, and the loop is stopped from inside.
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      readiness_.cancel(ignored);
      work_.reset();
      io_.stop();
    });
    reaper_->join();
  } else {
    boost::system::error_code ignored;
    readiness_.cancel(ignored);
  }
  reaper_.reset();
  work_.reset();
  io_.stop();
  // Handlers posted earlier can survive in io_ and run after a new activate(). They compare their
  // saved generation with this one and do nothing when it differs.
  ++generation_;
  close_descriptor();
  // Cleared after the descriptor, because close_descriptor() still logs the path.
  path_.clear();
  std::lock_guard<std::mutex> lock(splitMutex_);
  // Split URBs still outstanding here are dropped without a completion callback.
  if (!splits_.empty()) {
    Log::printf(7, "%s: %zu uncompleted split urbs", "close", splits_.size());
    splits_.clear();
  }
  return 0;
}

void USBDeviceProxy::Impl::close_descriptor() {
  if (fd_ < 0) return;
  // release() detaches the descriptor from asio without closing it, so that a cached one stays
  // open and an owned one is closed just once, below.
  if (readiness_.is_open()) readiness_.release();
  if (!cached_) {
    int rc = usbfs::kernel().close(fd_);
    if (rc != 0 && errno == EAGAIN) rc = usbfs::kernel().close(fd_);
    if (rc != 0) Log::printf(3, "%s(%s): %s", "close", path_.c_str(), std::strerror(errno));
  }
  fd_ = -1;
  cached_ = false;
}

// With raw false, a failure comes back as a positive errno: -1 with errno ENODATA returns ENODATA.
// With raw true the result is passed on untouched, for requests where a positive value is a byte
// count or an answer and would look like an errno.
int USBDeviceProxy::Impl::ioctl(unsigned long request, void* argument, bool raw) {
  const int rc = usbfs::kernel().ioctl(fd_, request, argument);
  if (rc < 0 && !raw) return errno;
  return rc;
}

// usbfs reports a URB ready to be reaped as the file being writable. The wait fires once, so
// on_writable() has to arm it again.
bool USBDeviceProxy::Impl::schedule_async_write() {
  if (fd_ < 0) return false;
  readiness_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                        [this](const boost::system::error_code& error) { on_writable(error); });
  return true;
}

// The kernel hands back the address that was submitted, which is why pieces can be looked up by
// address. With nodelay, an empty queue gives null and EAGAIN instead of blocking.
usbdevfs_urb* USBDeviceProxy::Impl::get_completed_urb(bool nodelay, int* error) {
  void* urb = nullptr;
  const int rc =
      usbfs::kernel().ioctl(fd_, nodelay ? USBDEVFS_REAPURBNDELAY : USBDEVFS_REAPURB, &urb);
  *error = rc < 0 ? errno : 0;
  return rc < 0 ? nullptr : static_cast<usbdevfs_urb*>(urb);
}

void USBDeviceProxy::Impl::on_writable(const boost::system::error_code& error) {
  // Cancelling the wait in close() also arrives here as an error; returning without a new wait
  // ends the chain.
  if (error) {
    Log::printf(3, "%s(%s): %s", "do_write", path_.c_str(), error.message().c_str());
    return;
  }
  int reapError = 0;
  // One wake-up may stand for several finished URBs, so the queue is emptied until the kernel
  // answers EAGAIN.
  while (usbdevfs_urb* urb = get_completed_urb(true, &reapError)) {
    bool split = false;
    {
      // The lock covers only the lookup. complete_split() takes the same mutex, so holding it any
      // longer would deadlock.
      std::lock_guard<std::mutex> lock(splitMutex_);
      split = splits_.count(urb) != 0;
    }
    if (split)
      complete_split(urb);
    else if (urb->usercontext == kSplitMark)
      Log::printf(3, "%s: urb %p not found", "complete_split", static_cast<void*>(urb));
    else
      completion_(urb);
  }
  if (reapError != 0 && reapError != EAGAIN) {
    Log::printf(3, "[S] get_completed_urb(%s): %s", path_.c_str(), std::strerror(reapError));
    // The device is gone, so no new wait is armed and reaping ends here.
    if (reapError == ENODEV) return;
  }
  schedule_async_write();
}

int USBDeviceProxy::Impl::submit(usbdevfs_urb* urb) {
  if (needs_split(urb)) return submit_split(urb);
  return ioctl(USBDEVFS_SUBMITURB, urb, false);
}

int USBDeviceProxy::Impl::cancel(usbdevfs_urb* urb) {
  if (needs_split(urb)) return cancel_split(urb);
  return ioctl(USBDEVFS_DISCARDURB, urb, false);
}

int USBDeviceProxy::Impl::pread(void* buffer, std::size_t size, off_t offset, std::size_t* got) {
  *got = 0;
  const ssize_t n = usbfs::kernel().pread(fd_, buffer, size, offset);
  if (n < 0) return errno;
  *got = static_cast<std::size_t>(n);
  return 0;
}

// Returns the number of bytes transferred, or -1 with errno set. The arguments are cut to the
// widths of the setup fields, so length has to fit 16 bits.
int USBDeviceProxy::Impl::control(int requestType, int request, int value, int index, void* data,
                                  int length) {
  usbdevfs_ctrltransfer transfer{};
  transfer.bRequestType = static_cast<__u8>(requestType);
  transfer.bRequest = static_cast<__u8>(request);
  transfer.wValue = static_cast<__u16>(value);
  transfer.wIndex = static_cast<__u16>(index);
  transfer.wLength = static_cast<__u16>(length);
  transfer.timeout = kControlTimeoutMs;
  transfer.data = data;
  return ioctl(USBDEVFS_CONTROL, &transfer, true);
}

// ---------------------------------------------------------------------------
// USBDeviceProxy

USBDeviceProxy::USBDeviceProxy(const Completion& completion)
    : impl_(std::make_shared<Impl>(completion)) {}

int USBDeviceProxy::open(const std::string& path) { return impl_->open(path); }
int USBDeviceProxy::activate() { return impl_->activate(); }
int USBDeviceProxy::close() { return impl_->close(); }

const std::string& USBDeviceProxy::path() const { return impl_ ? impl_->path_ : kNoPath; }

const char* USBDeviceProxy::cpath() const {
  return !impl_ || impl_->path_.empty() ? "<null>" : impl_->path_.c_str();
}

int USBDeviceProxy::submit(usbdevfs_urb* urb) { return impl_->submit(urb); }
int USBDeviceProxy::cancel(usbdevfs_urb* urb) { return impl_->cancel(urb); }

int USBDeviceProxy::submit(usbdevfs_ctrltransfer& transfer) {
  return impl_->ioctl(USBDEVFS_CONTROL, &transfer, true);
}

int USBDeviceProxy::read_device_descriptor(usb_device_descriptor& descriptor) {
  static_assert(sizeof(usb_device_descriptor) == USB_DT_DEVICE_SIZE);
  std::size_t got = 0;
  // The file begins with the device descriptor, and the read is positional, so calls do not
  // disturb each other. Fewer bytes than a full descriptor give ENODATA.
  if (int rc = impl_->pread(&descriptor, sizeof descriptor, 0, &got)) return rc;
  return got == sizeof descriptor ? 0 : ENODATA;
}

// Reads everything behind the device descriptor until a read returns 0 bytes. A read error or a
// full buffer with no end seen is a failure, but the bytes read so far stay in the vector.
int USBDeviceProxy::read_config_descriptors(std::vector<char>& bytes) {
  constexpr std::size_t kMax = 65535;
  bytes.resize(kMax);
  std::size_t total = 0;
  int error = 0;
  bool atEnd = false;
  while (total < kMax) {
    std::size_t got = 0;
    error = impl_->pread(bytes.data() + total, kMax - total,
                         static_cast<off_t>(USB_DT_DEVICE_SIZE + total), &got);
    if (error) break;
    if (got == 0) {
      atEnd = true;
      break;
    }
    total += got;
  }
  bytes.resize(total);
  if (!atEnd) return error ? error : EIO;
  if (total < 4) return EINVAL;
  // Bytes 2 and 3 hold the total length of the first configuration, low byte first: 0x20 and 0x01
  // give 288. Fewer bytes than that mean the configuration is cut off.
  const std::size_t totalLength = static_cast<unsigned char>(bytes[2]) |
                                  static_cast<std::size_t>(static_cast<unsigned char>(bytes[3])) << 8;
  return total < totalLength ? EINVAL : 0;
}

int USBDeviceProxy::get_configuration(int& value) {
  unsigned char byte = 0;
  const int rc = impl_->control(0x80, USB_REQ_GET_CONFIGURATION, 0, 0, &byte, 1);
  // Exactly one byte is expected; an empty answer becomes ENODATA and leaves value unchanged.
  if (rc == 1) {
    value = byte;
    return 0;
  }
  return rc < 0 ? errno : ENODATA;
}

// String 0 is the table of languages, so it is read first and its first entry is used for the real
// request. Characters are appended to text, which is not cleared.
int USBDeviceProxy::get_string(int index, std::string& text) {
  unsigned char buffer[255];
  int rc = impl_->control(0x80, USB_REQ_GET_DESCRIPTOR, USB_DT_STRING << 8, 0, buffer, 255);
  // Two header bytes and one language code make 4 bytes the least usable answer. Codes are
  // little-endian: 0x09 and 0x04 give 0x0409.
  if (rc <= 3) return rc < 0 ? errno : ENODATA;
  const int language = buffer[2] | buffer[3] << 8;
  rc = impl_->control(0x80, USB_REQ_GET_DESCRIPTOR, (USB_DT_STRING << 8) | (index & 0xff), language,
                      buffer, 255);
  if (rc <= 2) return rc < 0 ? errno : ENODATA;
  // Trusts neither length alone: the loop ends at the smaller of the bytes received and the length
  // the descriptor states.
  const int end = std::min<int>(rc, buffer[0]);
  for (int i = 2; i + 1 < end; i += 2) {
    const unsigned low = buffer[i], high = buffer[i + 1];
    if (low == 0 && high == 0) break;
    // Each 16-bit unit becomes one character, and anything outside ASCII turns into a question
    // mark. A zero unit ends the string.
    text += (high == 0 && low >= 0x01 && low <= 0x7f) ? static_cast<char>(low) : '?';
  }
  return 0;
}

int USBDeviceProxy::claim_interface(unsigned interface) {
  return impl_->ioctl(USBDEVFS_CLAIMINTERFACE, &interface, false);
}

int USBDeviceProxy::release_interface(unsigned interface) {
  return impl_->ioctl(USBDEVFS_RELEASEINTERFACE, &interface, false);
}

int USBDeviceProxy::set_configuration(int value) {
  return impl_->ioctl(USBDEVFS_SETCONFIGURATION, &value, false);
}

int USBDeviceProxy::set_interface(unsigned interface, unsigned alternate) {
  usbdevfs_setinterface setting{interface, alternate};
  return impl_->ioctl(USBDEVFS_SETINTERFACE, &setting, false);
}

// USBDEVFS_IOCTL carries the request to a single interface. ENODATA means that no driver was
// bound, which both callers here treat as harmless.
int USBDeviceProxy::disconnect(int interface) {
  usbdevfs_ioctl command{interface, static_cast<int>(USBDEVFS_DISCONNECT), nullptr};
  return impl_->ioctl(USBDEVFS_IOCTL, &command, false);
}

int USBDeviceProxy::disconnect_claim(unsigned interface) {
  // Where the kernel offers it, one ioctl detaches and claims, so no other driver can bind in
  // between. The flag spares an interface already held by the named driver.
  if (impl_->facts_.disconnectClaim) {
    usbdevfs_disconnect_claim request{};
    request.interface = interface;
    request.flags = USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
    // The request was zeroed and the last byte is never written, so the name stays terminated.
    std::strncpy(request.driver, "tilousb", sizeof request.driver - 1);
    return impl_->ioctl(USBDEVFS_DISCONNECT_CLAIM, &request, false);
  }
  // The older way takes two steps. A failed detach is only logged, because the claim that follows
  // decides the result.
  const int detached = disconnect(static_cast<int>(interface));
  if (detached != 0 && detached != ENODATA)
    Log::printf(3, "%s: disconnect(%u) error #%d %s", "disconnect_claim", interface, detached,
                std::strerror(detached));
  const int claimed = claim_interface(interface);
  if (claimed != 0)
    Log::printf(3, "%s: claim_interface(%u) error #%d", "disconnect_claim", interface, claimed);
  return claimed;
}

int USBDeviceProxy::detach_drivers() {
  Log::printf(7, "%s: detaching driver(s) from interface(s)", cpath());
  for (int interface = 0; interface < 32; ++interface) {
    const int rc = disconnect(interface);
    if (rc == 0) {
      Log::printf(7, "%s: driver was detached from interface #%d", cpath(), interface);
    } else if (rc == ENODATA) {
      // An interface without a driver is no error, and the walk goes on.
      Log::printf(7, "%s: driver is not attached to interface #%d", cpath(), interface);
    } else if (rc == EINVAL) {
      // The first interface number the device does not have ends the walk successfully.
      return 0;
    } else if (rc == EHOSTUNREACH) {
      Log::printf(7, "%s: device is unconfigured, there are no attached drivers", cpath());
      return 0;
    } else {
      Log::printf(3, "%s: cannot detach driver from interface #%d, error #%d %s", cpath(), interface,
                  rc, std::strerror(rc));
      return rc;
    }
  }
  return 0;
}

int USBDeviceProxy::attach_drivers() {
  Log::printf(7, "%s: attaching driver(s) to interface(s)", cpath());
  for (int interface = 0; interface < 32; ++interface) {
    // The raw result is needed: 1 means a driver was attached, and as an errno the same number
    // would be EPERM.
    usbdevfs_ioctl command{interface, static_cast<int>(USBDEVFS_CONNECT), nullptr};
    const int rc = impl_->ioctl(USBDEVFS_IOCTL, &command, true);
    // Saved at once, since logging may change errno before it is examined.
    const int error = errno;
    if (rc == 0) {
      Log::printf(7, "%s: no matching driver was found for interface #%d", cpath(), interface);
    } else if (rc == 1) {
      Log::printf(7, "%s: driver was reattached to interface #%d", cpath(), interface);
    } else if (rc == -1) {
      if (error == EINVAL) return 0;
      if (error == EHOSTUNREACH) {
        Log::printf(7, "%s: cannot attach drivers to unconfigured device", cpath());
        return 0;
      }
      if (error == EBUSY) {
        Log::printf(7, "%s: driver is already attached to interface #%d", cpath(), interface);
        continue;
      }
      Log::printf(3, "%s: cannot attach driver to interface #%d, error #%d %s", cpath(), interface,
                  error, std::strerror(error));
      return error;
    } else {
      Log::printf(3, "%s: unexpected ioctl return %d for interface #%d", cpath(), rc, interface);
      return EINVAL;
    }
  }
  return 0;
}

int USBDeviceProxy::get_driver(unsigned interface, std::string& name) {
  usbdevfs_getdriver request{};
  request.interface = interface;
  const int rc = impl_->ioctl(USBDEVFS_GETDRIVER, &request, false);
  // strnlen bounds the copy in case the name fills the field without a terminator.
  if (rc == 0) name.assign(request.driver, strnlen(request.driver, sizeof request.driver));
  return rc;
}

int USBDeviceProxy::get_connect_info(unsigned& device_number, bool& slow) {
  usbdevfs_connectinfo info{};
  const int rc = impl_->ioctl(USBDEVFS_CONNECTINFO, &info, false);
  if (rc == 0) {
    device_number = info.devnum;
    slow = info.slow != 0;
  }
  return rc;
}

int USBDeviceProxy::reset_device() { return impl_->ioctl(USBDEVFS_RESET, nullptr, false); }

int USBDeviceProxy::reset_endpoint(unsigned endpoint) {
  return impl_->ioctl(USBDEVFS_RESETEP, &endpoint, false);
}

// Sends only the CLEAR_FEATURE request to the device. clear_halt_and_reset() goes through the
// kernel, which also resets its own state for the endpoint.
int USBDeviceProxy::clear_halt(unsigned endpoint) {
  const int rc = impl_->control(USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, USB_ENDPOINT_HALT,
                                static_cast<int>(endpoint), nullptr, 0);
  return rc < 0 ? errno : 0;
}

int USBDeviceProxy::clear_halt_and_reset(unsigned endpoint) {
  return impl_->ioctl(USBDEVFS_CLEAR_HALT, &endpoint, false);
}

int USBDeviceProxy::hub_port_ownership(unsigned port, bool claim) {
  if (!impl_->facts_.claimPort) return EOPNOTSUPP;
  return impl_->ioctl(claim ? USBDEVFS_CLAIM_PORT : USBDEVFS_RELEASE_PORT, &port, false);
}

int USBDeviceProxy::hub_portinfo(usbdevfs_hub_portinfo& info) {
  // The request goes to the driver bound to interface 0.
  usbdevfs_ioctl command{0, static_cast<int>(USBDEVFS_HUB_PORTINFO), &info};
  // The hub driver answers with the number of bytes it filled in.
  return impl_->ioctl(USBDEVFS_IOCTL, &command, true) < 0 ? errno : 0;
}

int USBDeviceProxy::hub_port_status(usb_port_status& status, int port) {
  const int rc = impl_->control(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_OTHER, USB_REQ_GET_STATUS,
                                0, port, &status, 4);
  if (rc > 0) return 0;
  return rc == 0 ? ENODATA : errno;
}

int USBDeviceProxy::hub_descriptor(usb_hub_descriptor& descriptor, bool superspeed) {
  static_assert(sizeof(usb_hub_descriptor) >= 15);
  // The hub descriptor has 7 fixed bytes followed by port bitmaps whose size depends on the port
  // count, so a shorter answer than 15 is normal: a 4-port USB 2 hub sends 9. The assertion above
  // keeps all 15 within the structure.
  const int rc = impl_->control(USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_DEVICE,
                                USB_REQ_GET_DESCRIPTOR, superspeed ? 0x2A00 : 0x0000, 0,
                                &descriptor, 15);
  if (rc > 7) return 0;
  return rc >= 0 ? ENODATA : errno;
}

USBDeviceProxy open(const std::string& path) {
  // With an empty callback the synchronous calls work, while activate() answers EOPNOTSUPP.
  USBDeviceProxy proxy{USBDeviceProxy::Completion{}};
  if (const int rc = proxy.open(path)) {
    Log::printf(3, "%s(%s) error #%d %s", "open", path.c_str(), rc, std::strerror(rc));
    return {};
  }
  return proxy;
}

}  // namespace tilo
