/*
 * Runs the virtual host controller: an event thread waits on the controller's descriptor, reads
 * port changes, URBs and cancellations, and acts on each. A URB is matched to a port by bus number
 * and device address, then handed to that port's transport, whose callback later returns it to the
 * kernel, possibly from another thread. Callers plug devices in and out of the same port table, so
 * ports and devices share one mutex, in-flight URBs have their own, and a reader-writer lock keeps
 * the descriptor open during use. Ports are numbered from 1, with 0 meaning none.
 */
#include "usb/engine/vhci/device_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "core/tools.h"
#include "usb/engine/core/engine_settings.h"
#include "usb/engine/core/log.h"
#include "usb/engine/net/net.h"
#include "usb/engine/usbfs/claimed_ports.h"
#include "usb/engine/usbfs/pnp_info.h"
#include "usb/engine/usbfs/usb_device_proxy.h"
#include "usb/engine/usbfs/usbfs_paths.h"
#include "usb/engine/device/device.h"
#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/vhci.h"
#include "usb/engine/vhci/vhci_records.h"

namespace {

// Upper bound on one poll, so the event thread looks at stopping_ again within 100 ms even if the
// wake-up could not be written.
constexpr int kSelectTimeoutMs = 100;
constexpr int kNextItemTimeoutMs = 50;
// Lies outside the 0 to 127 range that SET_ADDRESS can store, so it cannot be mistaken for an
// assigned address.
constexpr std::uint8_t kNoAddress = 255;

// The bus and address pair is the key route() searches by. A non-null transport marks the port as
// taken, and last is the status that the next port event is compared with.
struct PortData {
  std::uint16_t bus = 0;
  std::uint8_t address = kNoAddress;
  vhci::port::stat last;
  Net* transport = nullptr;
};

// A port of 0 means the device holds no controller port, either because connecting failed or
// because disconnecting has begun; the final erase in disconnect_from_kernel() relies on that.
struct Device {
  std::shared_ptr<quenmark::Device> record;
  unsigned id = 0;
  int port = 0;
  Net* transport = nullptr;
};

std::string errorText(int e) { return corvane::Core::Tools::Compat::strerror(e); }

// SuperSpeed Plus is folded into super_speed, which also makes acquire_port() pick the second bus.
// A speed without a case of its own becomes full speed.
vhci::port::usb_speed controllerSpeed(int speed) {
  switch (speed) {
    case USB_SPEED_LOW: return vhci::port::low_speed;
    case USB_SPEED_HIGH: return vhci::port::high_speed;
    case USB_SPEED_SUPER:
    case USB_SPEED_SUPER_PLUS: return vhci::port::super_speed;
    default: return vhci::port::full_speed;
  }
}

// A port request of a caller other than the event thread; a stopped
// controller has no descriptor to take it.
template <typename Request>
int portRequest(int fd, Request request) {
  // Setting errno here lets callers handle a stopped controller just like a failed ioctl: non-zero
  // result, reason in errno.
  if (fd == -1) {
    errno = ENODEV;
    return -1;
  }
  return request(fd);
}

// Matches the standard request on endpoint 0 with no index, length or data. The address in wValue
// is not judged here; route() accepts or stalls it.
bool isSetAddress(const vhci::urb::type& u) {
  return u.transfer == vhci::urb::ctrl && u.bRequest == USB_REQ_SET_ADDRESS &&
         u.bRequestType == 0 && u.wIndex == 0 && u.wLength == 0 && (u.epadr & 0x0F) == 0 &&
         u.buffer.empty();
}

}  // namespace

class DeviceThread::Impl {
 public:
  Impl()
      : claimPort_(tilo::impl::readSetting("claim-port", 0) != 0),
        claimed_(claimPort_) {
    std::unique_lock lock(registryMutex());
    // The counter is raised before use, so ids start at 1, and it is not wound back. A late
    // give-back carrying the id of a destroyed controller thread therefore finds no entry instead
    // of a newer object.
    id_ = ++registryCounter();
    registry().emplace(id_, this);
  }

  // At process exit the engine's logger may be gone already: stop quietly.
  ~Impl() {
    {
      // Waits for a give-back that found this controller thread.
      std::unique_lock lock(registryMutex());
      registry().erase(id_);
    }
    // Must precede stop(), which reads this flag to skip releasing the claims and to suppress its
    // log line; the event thread checks it too before its farewell message.
    exiting_ = true;
    stop();
  }

  // Gives a URB back through the controller thread registered under `id`,
  // if it still exists; ENODEV otherwise.
  static int givebackTo(std::uint64_t id, const vhci::urb::type& urb) {
    // Held through the give-back, not just the lookup, so the destructor cannot remove the object
    // in between. It is a shared lock, so give-backs from several transports can run side by side.
    std::shared_lock lock(registryMutex());
    const auto it = registry().find(id);
    return it == registry().end() ? ENODEV : it->second->giveback(urb);
  }

  int start();
  void stop();
  bool is_started() const { return fd_ != -1; }
  void connect_to_kernel(unsigned id, usb_device_speed speed, boost::function<void(int)> done);
  void disconnect_from_kernel(unsigned id, boost::function<void(int)> done);
  void device_reprobe(const std::string& name);
  void claim(const std::string& name) { claimed_.claim(name); }
  void release(const std::string& name) { claimed_.release(name); }
  int giveback(const vhci::urb::type& urb);

 private:
  void init_ports();
  void worker(int fd, int wake);
  void do_read(int fd);
  int handle(int fd, vhci::event::type& ev);
  int port_stat(int fd, int index, const vhci::port::stat& now, const vhci::port::stat& before);
  void route(int fd, vhci::urb::type& urb);
  void dequeue(std::uint64_t handle);
  int acquire_port(Net* transport, vhci::port::usb_speed speed);
  void release_port(int port);
  // The ports of the URBs handed to a transport and not yet given back, so
  // that a cancellation reaches the transport of the URB's own device.
  void remember(std::uint64_t handle, int port);
  int forget(std::uint64_t handle);
  void forgetPort(int port);
  // Answers a URB with a status decided on this side. The result of giveback() is dropped because
  // that method logs its own failures.
  void givebackWith(vhci::urb::type& urb, vhci::urb::status status) {
    urb.status = status;
    vhci::urb::drop_unfilled_data(urb);
    giveback(urb);
  }

  // Give-back functions name their controller thread by number, not by a
  // shared pointer: a function holding only a number is stored without a
  // heap allocation, and every URB's give-back function is copied a few
  // times on its way.
  static std::shared_mutex& registryMutex() {
    static std::shared_mutex mutex;
    return mutex;
  }
  static std::map<std::uint64_t, Impl*>& registry() {
    static std::map<std::uint64_t, Impl*> map;
    return map;
  }
  static std::uint64_t& registryCounter() {
    static std::uint64_t counter = 0;
    return counter;
  }

  std::uint64_t id_ = 0;
  // Must stay declared before claimed_, which is initialised from it; members are constructed in
  // declaration order.
  const bool claimPort_;
  tilo::ClaimedPorts claimed_;
  std::mutex lifecycle_;                // start and stop
  mutable std::shared_mutex fdLock_;    // the descriptor stays open while it is used
  std::atomic<int> fd_{-1};
  int busnum_ = 0;
  int busnum2_ = 0;
  std::array<PortData, kPorts> ports_;
  std::vector<Device> devices_;
  // Recursive because connect_to_kernel() and disconnect_from_kernel() call acquire_port() and
  // release_port() while already holding it.
  std::recursive_mutex mutex_;          // ports and devices
  std::mutex inflightMutex_;            // inflight_; taken after mutex_, never before
  // (handle, port) of each URB in a transport; a few dozen per device, so a
  // vector searched from the back costs less than a map's node per URB.
  std::vector<std::pair<std::uint64_t, int>> inflight_;
  std::thread thread_;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> exiting_{false};
};

int DeviceThread::Impl::start() {
  std::lock_guard life(lifecycle_);
  if (fd_ != -1) return 0;
  vhci::ControllerDevice& device = vhci::controllerDevice();
  const int fd = device.open();
  if (fd < 0) {
    const int e = errno;
    Log::printf(3, "Cannot open character device, error #%d %s", e, errorText(e).c_str());
    return e;
  }
  Log::printf(6, "Character device opened");
  init_ports();
  int devId = 0;
  std::string busId;
  int bus = 0, bus2 = 0;
  if (vhci::create(fd, kPorts, &devId, &bus, &bus2, &busId) != 0) {
    const int e = errno;
    Log::printf(3, "%s: vhci::create error #%d %s", "start", e, errorText(e).c_str());
    bus = bus2 = 0;
  } else {
    Log::printf(6, "%s: vhci dev_id %d, busnum %d/%d, bus_id '%s', %zu ports", "start", devId, bus,
                bus2, busId.c_str(), static_cast<std::size_t>(kPorts));
  }
  // The event thread polls this descriptor but does not read it. Once written it stays readable,
  // so a wake-up that arrives before the thread enters poll is not lost.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int e = errno;
    Log::printf(3, "%s: eventfd error #%d %s", "start", e, errorText(e).c_str());
    device.close(fd);
    return e;
  }
  {
    std::unique_lock lock(fdLock_);
    busnum_ = bus;
    busnum2_ = bus2;
    // Published before the thread is created, so a give-back for its very first URB already finds
    // an open descriptor.
    fd_ = fd;
  }
  // A previous stop() left this true; unless it is cleared before the thread starts, the worker
  // loop would end at once.
  stopping_ = false;
  // Both descriptors are passed by value, so the loop does not depend on members that stop()
  // resets.
  thread_ = std::thread([this, fd, wake = wake_] { worker(fd, wake); });
  return 0;
}

void DeviceThread::Impl::stop() {
  std::lock_guard life(lifecycle_);
  if (!exiting_) claimed_.release_all();
  if (fd_ == -1) return;
  // Set before the wake-up is written, so the poll that it interrupts finds the flag already
  // raised.
  stopping_ = true;
  const std::uint64_t one = 1;
  if (::write(wake_, &one, sizeof one) != sizeof one && !exiting_)
    Log::printf(3, "%s: cannot wake the event thread", "stop");
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from its own callbacks: it ends on its own
    } else {
      thread_.join();
    }
  }
  // Only now, with the event thread gone and no give-back in its ioctl, the
  // descriptor goes.
  int fd;
  {
    std::unique_lock lock(fdLock_);
    fd = fd_;
    fd_ = -1;
    busnum_ = busnum2_ = 0;
    vhci::controllerDevice().close(fd);
  }
  ::close(wake_);
  wake_ = -1;
}

void DeviceThread::Impl::init_ports() {
  std::lock_guard lock(mutex_);
  for (PortData& p : ports_) {
    p.bus = 0;
    p.address = kNoAddress;
    p.last = {};
    p.transport = nullptr;
  }
  {
    std::lock_guard inflight(inflightMutex_);
    inflight_.clear();
    // Room for 256 entries up front keeps remember() from reallocating in normal traffic.
    inflight_.reserve(256);
  }
  Log::printf(7, "%s", "init_ports");
}

void DeviceThread::Impl::worker(int fd, int wake) {
  corvane::Core::Tools::SetThreadName("vhci");
  ::pthread_setname_np(::pthread_self(), "vhci");
  Log::printf(3, "DeviceThread started");
  const int waitFd = vhci::controllerDevice().waitDescriptor(fd);
  while (!stopping_) {
    pollfd fds[2] = {{waitFd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, kSelectTimeoutMs);
    if (stopping_) break;
    // Error and hang-up conditions also go to do_read(), where the failing read turns them into a
    // logged errno. A wake-up alone reads nothing and only leads back to the loop condition.
    if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) do_read(fd);
  }
  if (!exiting_) Log::printf(3, "DeviceThread exited");
}

void DeviceThread::Impl::do_read(int fd) {
  // Drains a burst without returning to poll. The first read uses a timeout of 0 because poll has
  // just reported work; later ones allow 50 ms for the next item, and a quiet interval ends the
  // drain with ETIMEDOUT.
  for (bool first = true; !stopping_; first = false) {
    vhci::event::type ev;
    if (vhci::event::read(fd, ev, first ? 0 : kNextItemTimeoutMs) != 0) {
      const int e = errno;
      // EINTR does reach this point: the character device repeats other interrupted requests but
      // not the one that fetches work.
      if (e == EINTR || e == ETIMEDOUT) return;
      Log::printf(3, "%s: event::read error #%d %s", "do_read", e, errorText(e).c_str());
      // A URB the reader refused is still the kernel's to get back.
      if (ev.what == vhci::event::kUrb && ev.urb.handle != 0) givebackWith(ev.urb, vhci::urb::error);
      return;
    }
    if (handle(fd, ev) != 0) return;
  }
}

int DeviceThread::Impl::handle(int fd, vhci::event::type& ev) {
  switch (ev.what) {
    case vhci::event::kPortStatus: {
      const int index = ev.port.index;
      // The kernel counts ports from 1 and the array from 0, so index 1 is ports_[0]. The check
      // protects that subtraction.
      if (index < 1 || index > kPorts) {
        Log::printf(3, "%s: port index %d out of range, ignored: %s", "handle", index,
                    vhci::port::asString(ev.port).c_str());
        return 0;
      }
      std::lock_guard lock(mutex_);
      const vhci::port::stat before = ports_[index - 1].last;
      const int r = port_stat(fd, index, ev.port, before);
      // Stored even when port_stat() fails, so the next event is compared with the newest status
      // and the same transition is not acted on twice.
      ports_[index - 1].last = ev.port;
      return r;
    }
    case vhci::event::kUrb:
      route(fd, ev.urb);
      return 0;
    case vhci::event::kCancel:
      dequeue(ev.handle);
      return 0;
    default:
      Log::printf(3, "%s: unexpected event::what %d", "handle", ev.what);
      return EINVAL;
  }
}

// Uses two views of one event: the kernel's change bits decide the port's address, while the
// difference from the previous status decides which transitions to log or complete. A non-zero
// result makes do_read() leave its drain; the worker then polls again.
int DeviceThread::Impl::port_stat(int fd, int index, const vhci::port::stat& now,
                                  const vhci::port::stat& before) {
  using namespace vhci::wire;
  PortData& port = ports_[index - 1];
  Log::printf(7, "%s", vhci::port::asString(now).c_str());
  // From here until a reset completes no URB address matches this port, so traffic meant for the
  // earlier connection cannot reach the new one.
  if (now.change & kCConnection) {
    port.address = kNoAddress;
    Log::printf(7, "%s: CONNECTION state changed -> invalidating address %#x", "port_stat",
                kNoAddress);
  }
  // A finished reset shows as the change bit set, the port enabled and the reset bit clear. The
  // device then answers at address 0, the USB default, until SET_ADDRESS gives it another.
  if ((now.change & kCReset) && (now.status & kEnable) && !(now.status & kReset)) {
    port.address = 0;
    Log::printf(7, "%s: reset complete, address %#x", "port_stat", 0);
  }
  const int d = vhci::port::diff(now, before);
  const bool connected = (now.status & kConnection) != 0;
  if (d & vhci::port::powered_off) Log::printf(7, "%s: port is powered off", "port_stat");
  if (d & vhci::port::resetting) {
    Log::printf(7, "%s: port is resetting", "port_stat");
    // A virtual port has no hardware to end the reset, so this code reports it done, and only
    // while a device is connected. The address is not touched here; it becomes 0 when a status
    // arrives that meets the condition above.
    if (connected) {
      Log::printf(7, "%s: completing reset", "port_stat");
      if (vhci::port::reset_done(fd, index, true) != 0) {
        Log::printf(3, "%s: usb_vhci_port_reset_done failed with error %d", "port_stat", errno);
        return EINVAL;
      }
    }
  }
  if (d & vhci::port::resuming) {
    Log::printf(7, "%s: port is resuming", "port_stat");
    if (connected) {
      Log::printf(7, "%s: completing resume", "port_stat");
      if (vhci::port::resumed(fd, index) != 0) {
        Log::printf(3, "%s: usb_vhci_port_resumed failed with error %d", "port_stat", errno);
        return EINVAL;
      }
    }
  }
  if (d & vhci::port::suspended) Log::printf(7, "%s: port is suspended", "port_stat");
  if (d & vhci::port::disabled) Log::printf(7, "%s: port is disabled", "port_stat");
  return 0;
}

// Finds the port, fetches outgoing data, then either answers the URB here or passes it to the
// transport. Apart from a read that reports ECANCELED, each path gives the URB back now or leaves
// that to the transport's callback.
void DeviceThread::Impl::route(int fd, vhci::urb::type& urb) {
  std::lock_guard lock(mutex_);
  int found = 0;
  for (int i = 0; i < kPorts; ++i) {
    // Both values must match, since the two buses number their devices separately: address 5 on
    // the first bus and address 5 on the second are different ports.
    if (ports_[i].bus == urb.busnum && ports_[i].address == urb.devadr) {
      found = i + 1;
      break;
    }
  }
  if (found == 0) {
    Log::printf(7, "%s: port not found, %s", "handle", vhci::urb::asString(urb).c_str());
    return givebackWith(urb, vhci::urb::canceled);
  }
  PortData& port = ports_[found - 1];
  if (tilo::impl::trace_urb()) {
    Log::printf(7, "%s(port %d, device id %#x): %s %s", "enqueue", found,
                port.transport ? port.transport->getDeviceId() : 0u,
                vhci::urb::dir_in(urb) ? "IN" : "OUT", vhci::urb::asString(urb).c_str());
  }
  // Data is read only after a port was found, so a URB without a target costs no copy. On
  // ECANCELED the URB is left without a give-back; other errors are answered with an error status.
  if (vhci::urb::should_read(urb) && vhci::urb::read(fd, urb) != 0) {
    const int e = errno;
    if (e == ECANCELED) {
      Log::printf(7, "%s: cancelled %s", "enqueue", vhci::urb::asString(urb).c_str());
      return;
    }
    Log::printf(3, "%s: read error #%d %s", "enqueue", e, errorText(e).c_str());
    return givebackWith(urb, vhci::urb::error);
  }
  // The address is this table's search key, so the request is answered here and does not reach the
  // transport. With wValue 5 the port is found under address 5 from the next URB on; with 200 the
  // request stalls and the old address stays.
  if (isSetAddress(urb)) {
    if (urb.wValue < 128) {
      Log::printf(7, "%s: SET_ADDRESS %#x", "enqueue", urb.wValue);
      port.address = static_cast<std::uint8_t>(urb.wValue);
      return givebackWith(urb, vhci::urb::success);
    }
    Log::printf(3, "%s: SET_ADDRESS %#x stall", "enqueue", urb.wValue);
    return givebackWith(urb, vhci::urb::stall);
  }
  if (port.transport == nullptr) {
    Log::printf(3, "%s: NetTranslator is null", "enqueue");
    return givebackWith(urb, vhci::urb::error);
  }
  // Recorded before enqueue() because the transport may finish the URB before that call returns.
  // Recorded afterwards, the entry would miss its forget() and stay behind.
  remember(urb.handle, found);
  const int r = port.transport->enqueue(
      urb, [id = id_](const vhci::urb::type& done) { givebackTo(id, done); });
  // On refusal the URB is answered here, so a transport that returns non-zero must not run the
  // callback as well. The give-back also removes the entry just remembered.
  if (r != 0) {
    Log::printf(3, "%s: error #%d %s", "enqueue", r, errorText(r).c_str());
    givebackWith(urb, vhci::urb::error);
  }
}

void DeviceThread::Impl::remember(std::uint64_t handle, int port) {
  std::lock_guard lock(inflightMutex_);
  inflight_.emplace_back(handle, port);
}

int DeviceThread::Impl::forget(std::uint64_t handle) {
  std::lock_guard lock(inflightMutex_);
  for (auto it = inflight_.rbegin(); it != inflight_.rend(); ++it) {
    if (it->first != handle) continue;
    // Copied before the slot is overwritten by the last entry, which avoids shifting the rest.
    // Forgetting handle 10 in (10,1) (11,1) (12,2) leaves (12,2) (11,1) and returns 1; order
    // carries no meaning.
    const int port = it->second;
    *it = inflight_.back();
    inflight_.pop_back();
    return port;
  }
  return 0;
}

void DeviceThread::Impl::forgetPort(int port) {
  std::lock_guard lock(inflightMutex_);
  // Without this, a late cancellation of an old URB would be sent to whichever device takes the
  // port next.
  std::erase_if(inflight_, [port](const auto& entry) { return entry.second == port; });
}

int DeviceThread::Impl::giveback(const vhci::urb::type& urb) {
  // Forgotten before the kernel has it back: from then on it may hand the
  // same handle to a new URB.
  forget(urb.handle);
  // The URB's text costs several allocations: made only for a line that
  // will be written.
  const auto text = [&urb] { return vhci::urb::asString(urb); };
  // Shared among give-backs and held across the ioctl; stop() takes it exclusively before closing,
  // so the descriptor number cannot be closed and reused midway.
  std::shared_lock lock(fdLock_);
  if (fd_ == -1) {
    if (Log::enabled(7)) Log::printf(7, "%s: thread is stopped, %s", "giveback", text().c_str());
    return ENODEV;
  }
  if (vhci::urb::giveback(fd_, urb) != 0) {
    // Saved at once, since logging and building the text may change errno.
    const int e = errno;
    Log::printf(3, "%s: giveback error #%d %s, %s", "giveback", e, errorText(e).c_str(),
                text().c_str());
    return e;
  }
  if (tilo::impl::trace_urb() && Log::enabled(7))
    Log::printf(7, "%s: %s", "giveback", text().c_str());
  return 0;
}

void DeviceThread::Impl::dequeue(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  // Only the transport of the URB's own device hears of it; the URB stays
  // in the table until its give-back.
  int port = 0;
  {
    std::lock_guard inflight(inflightMutex_);
    for (auto it = inflight_.rbegin(); it != inflight_.rend() && port == 0; ++it)
      if (it->first == handle) port = it->second;
  }
  Net* transport = port > 0 ? ports_[port - 1].transport : nullptr;
  if (transport == nullptr) {
    Log::printf(7, "%s: handle %#llx not found, too late?", "dequeue",
                static_cast<unsigned long long>(handle));
    return;
  }
  // inflightMutex_ is already released here, so a transport that gives the URB back from inside
  // this call can get through forget().
  transport->dequeue(handle);
}

int DeviceThread::Impl::acquire_port(Net* transport, vhci::port::usb_speed speed) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < kPorts; ++i) {
    PortData& p = ports_[i];
    if (p.transport != nullptr) continue;
    p.transport = transport;
    // The controller has two bus numbers, and SuperSpeed devices belong to the second. route()
    // compares this value with the URB's bus, so a wrong choice would leave the port unfindable.
    p.bus = static_cast<std::uint16_t>(speed == vhci::port::super_speed ? busnum2_ : busnum_);
    Log::printf(7, "%s #%d", "acquire_port", i + 1);
    return i + 1;
  }
  Log::printf(3, "%s: all ports are busy", "acquire_port");
  return 0;
}

void DeviceThread::Impl::release_port(int port) {
  std::lock_guard lock(mutex_);
  if (port < 1 || port > kPorts) {
    Log::printf(3, "%s(%d): invalid argument", "release_port", port);
    return;
  }
  PortData& p = ports_[port - 1];
  if (p.transport == nullptr) {
    Log::printf(3, "%s(%d): was not acquired", "release_port", port);
    return;
  }
  p.transport = nullptr;
  p.bus = 0;
  forgetPort(port);
  Log::printf(7, "%s #%d", "release_port", port);
}

void DeviceThread::Impl::connect_to_kernel(unsigned id, usb_device_speed speed,
                                           boost::function<void(int)> done) {
  Net* net = Net::Get(id);
  int result = 0;
  {
    std::unique_lock lock(mutex_);
    if (net == nullptr) {
      Log::printf(3, "%s: no transport for device id %#x", "connect_to_kernel", id);
      result = ENODEV;
    } else {
      // Added before a port is sought, with port 0. If no port is free or the kernel refuses, the
      // entry remains in that state until disconnect_from_kernel() removes it.
      devices_.push_back({std::make_shared<quenmark::Device>(net->getDevice()), id, 0, net});
      const vhci::port::usb_speed s = controllerSpeed(speed);
      const int port = acquire_port(net, s);
      if (port == 0) {
        result = EBUSY;
      } else {
        std::shared_lock fdLock(fdLock_);
        if (portRequest(fd_, [&](int fd) { return vhci::port::connect(fd, port, s); }) != 0) {
          result = errno;
          const quenmark::Device& record = *devices_.back().record;
          Log::printf(3, "%s(%s:%d): vhci::port::connect(port #%d) error #%d %s",
                      "connect_to_kernel", record.host().c_str(), record.port(), port, result,
                      errorText(result).c_str());
          fdLock.unlock();
          release_port(port);
        } else {
          Log::printf(6, "%s: device id %#x, vhci port %d", "connect_to_kernel", id, port);
          devices_.back().port = port;
          devices_.back().record->setSharedWith("");
        }
      }
    }
  }
  // Called after the block above has released its locks, so a slow callback does not hold up URB
  // routing.
  if (done) done(result);
}

void DeviceThread::Impl::disconnect_from_kernel(unsigned id, boost::function<void(int)> done) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(devices_.begin(), devices_.end(),
                         [id](const Device& d) { return d.id == id; });
  if (it == devices_.end()) {
    Log::printf(3, "Unknown device disconnected: ignored");
    return;
  }
  if (it->transport == nullptr) {
    devices_.erase(it);
    lock.unlock();
    Log::printf(3, "no Net");
    return;
  }
  // Kept in a local because the iterator may be invalid once the lock is released for the callback
  // below.
  const int port = it->port;
  if (port >= 1 && port <= kPorts) {
    Log::printf(3, "disconnecting");
    // Marks the entry for the erase at the end, which removes entries with this id and port 0. An
    // entry added for the same id during the callback survives if it has obtained a port.
    it->port = 0;
    int r;
    {
      std::shared_lock fdLock(fdLock_);
      r = portRequest(fd_, [&](int fd) { return vhci::port::disconnect(fd, port); });
    }
    if (r != 0) {
      const int e = errno;
      Log::printf(3, "%s(%d): error #%d %s", "disconnect_from_kernel", port, e, errorText(e).c_str());
    } else {
      Log::printf(6, "%s #%d", "disconnect_from_kernel", port);
      // The callback runs unlocked, but the port still counts as taken until release_port(), so
      // another device cannot acquire it meanwhile.
      lock.unlock();
      if (done) done(0);
      lock.lock();
    }
    release_port(port);
  }
  // The list may have changed while the lock was released.
  std::erase_if(devices_, [&](const Device& d) { return d.id == id && d.port == 0; });
}

// Gives a local device that was shared back to its kernel drivers.
void DeviceThread::Impl::device_reprobe(const std::string& name) {
  tilo::PnPInfo info;
  if (!tilo::initPnPInfo(info, name, false)) {
    Log::printf(3, "%s(%s): cannot get PnP information", "device_reprobe", name.c_str());
    return;
  }
  const std::string path = tilo::usbfs_path(info.busnum, info.devnum);
  // An empty completion is enough, because this short-lived proxy is used only to open the node,
  // reattach the drivers and close again; it submits no URBs.
  tilo::USBDeviceProxy proxy{tilo::USBDeviceProxy::Completion{}};
  if (const int e = proxy.open(path)) {
    Log::printf(3, "%s(%s): cannot open %s, #%d %s", "device_reprobe", name.c_str(), path.c_str(),
                e, errorText(e).c_str());
    return;
  }
  if (const int e = proxy.attach_drivers())
    Log::printf(3, "%s(%s): cannot attach drivers, #%d %s", "device_reprobe", name.c_str(), e,
                errorText(e).c_str());
  proxy.close();
}

std::shared_ptr<DeviceThread> DeviceThread::Instance() {
  // Created on the first call, with initialisation made thread-safe by the language. Callers share
  // ownership, so a copy held elsewhere can keep the object alive past the static's own
  // destruction.
  static std::shared_ptr<DeviceThread> instance = std::make_shared<DeviceThread>();
  return instance;
}

DeviceThread::DeviceThread() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is a complete type, as deleting it through a unique_ptr requires.
DeviceThread::~DeviceThread() = default;

int DeviceThread::start() { return impl_->start(); }
void DeviceThread::stop() { impl_->stop(); }
bool DeviceThread::is_started() const { return impl_->is_started(); }

void DeviceThread::connect_to_kernel(unsigned id, usb_device_speed speed,
                                     boost::function<void(int)> completion) {
  impl_->connect_to_kernel(id, speed, std::move(completion));
}

void DeviceThread::disconnect_from_kernel(unsigned id, boost::function<void(int)> completion) {
  impl_->disconnect_from_kernel(id, std::move(completion));
}

void DeviceThread::device_reprobe(const std::string& name) { impl_->device_reprobe(name); }

// The result is true whatever claim() did, so it tells a caller nothing about the port's state.
bool DeviceThread::ClaimPhysicalDevice(const std::string& name) {
  impl_->claim(name);
  return true;
}

bool DeviceThread::ReleasePhysicalDevice(const std::string& name) {
  impl_->release(name);
  return true;
}

// Ignores the name and does not consult the recorded claims.
bool DeviceThread::PhysicalDeviceWasClaimed(const std::string&) { return true; }
