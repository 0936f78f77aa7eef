/*
 * Answers open, close, pread and ioctl as the kernel's usbfs would, with a SimDevice behind each
 * path. submit checks a URB and appends it to the node's pending list, pump offers that list to
 * serve, and complete moves a finished URB to its file's completed queue, where reap finds it.
 * mutex_ guards the shared state, and reaped_ wakes blocked reapers as well as threads at a
 * scripted pause. Poller wake-ups raised inside ioctl are collected in a Wakes and made after the
 * mutex is released.
 */
#include "testing/usb/fake_usbfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "testing/support/bounded_history.h"

namespace corvane::testing::usb {

// The state behind one device path. claims, ports and pending name their open file by descriptor,
// so close has to take out what its descriptor holds.
struct FakeUsbfs::Node {
  Node(const std::string& p, const SimOptions& o) : path(p), device(o) {}
  std::string path;
  SimDevice device;
  // The node stays in nodes_ after an unplug, because open files point to it and still reap their
  // last URBs.
  bool unplugged = false;
  std::map<int, int> claims;                // interface -> fd
  std::map<int, std::string> drivers;       // interface -> bound kernel driver
  std::map<int, std::string> homeDrivers;   // what CONNECT binds again
  std::map<unsigned, int> ports;            // hub port -> fd
  std::deque<Pending> pending;              // submission order
  // Endpoints whose URBs serve leaves pending until hold is called with false.
  std::set<std::uint8_t> held;
  // Bulk endpoints where a transfer has failed. URBs flagged as continuation are refused there
  // until one without the flag is submitted.
  std::set<std::uint8_t> continuationDisabled;
  std::map<unsigned long, std::pair<int, int>> failures;  // request -> errno, times
  std::map<int, int> refusals;              // serial -> errno
  std::map<int, int> failedStatus;          // serial -> status
  // The number of the latest submission, counted from 1. Scripted refusals, failures and pauses
  // are keyed by it.
  int serial = 0;
  int pausedSerial = 0;
  bool paused = false;
  bool atPause = false;  // a submitter waits at the pause
  BoundedHistory<usbdevfs_urb> submitted{kKeptUrbs};
  std::map<std::uint8_t, std::uint64_t> submittedTo;  // endpoint -> URBs in all
  int discards = 0;
};

// An open file's readiness: the write end of a pipe one page deep, which
// polls as the kernel's usbfs file does, writable (POLLOUT and nothing else)
// while a completed URB waits. One byte fills the pipe's only slot; reading
// it back wakes the pollers of the write end, and filling it wakes none of
// them. It closes with its last owner: a wake-up still on its way after the
// file was closed reaches a pipe nobody polls, never a descriptor number
// reused since.
struct FakeUsbfs::Readiness {
  Readiness(int r, int w) : readEnd(r), fd(w) {}
  ~Readiness() {
    ::close(readEnd);
    ::close(fd);
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Emptying a full pipe wakes those polling for writability. One that is
  // writable already is filled first, so that every completion wakes an
  // edge-triggered poller, as a kernel's completion does.
  void writable(bool already) const {
    if (already) unwritable();
    char bytes[4096];  // all a one-slot pipe can hold
    (void)!::read(readEnd, bytes, sizeof bytes);
  }
  void unwritable() const {
    // On a full pipe this fails with EAGAIN, as both ends are non-blocking, and changes nothing.
    const char byte = 0;
    (void)!::write(fd, &byte, 1);
  }

  const int readEnd;
  const int fd;
};

// fd is the pipe's write end and also the key in files_. The Readiness is shared with a Wakes that
// has yet to raise it, so erasing the File does not close the pipe too early.
struct FakeUsbfs::File {
  int fd;
  Node* node;
  // The callers' own URBs in order of completion, not copies.
  std::deque<usbdevfs_urb*> completed;
  std::shared_ptr<Readiness> readiness;
  // Made writable since it was last made unwritable (the wake-up may still
  // be on its way).
  bool signalled = false;
};

// The readiness wake-ups one thread raises inside ioctl, made after the
// mutex is released: the woken reaper's first act is a reap, which would
// otherwise block on the mutex its waker still holds (a real kernel's
// completion does not keep the reaper waiting so).
struct FakeUsbfs::Wakes {
  static constexpr std::size_t kKept = 4;
  std::array<std::shared_ptr<Readiness>, kKept> files;
  std::array<bool, kKept> already{};
  std::size_t count = 0;
  // Member initialisers run before the constructor's body, so this saves the enclosing scope's
  // pointer before `current` is overwritten; the destructor puts it back.
  Wakes* previous = current;
  static thread_local Wakes* current;

  Wakes() { current = this; }
  ~Wakes() { current = previous; }
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;

  // False when the wake-up must be made at once.
  bool keep(const std::shared_ptr<Readiness>& r, bool writable) {
    // A file signalled twice keeps its first `writable` value, which describes the pipe before the
    // wake-up. Two completions on an unsignalled file pass false and then true, and false is the
    // one kept.
    for (std::size_t i = 0; i < count; ++i)
      if (files[i] == r) return true;
    // A fifth file finds no room; signal then makes its wake-up itself, with the mutex held.
    if (count == kKept) return false;
    already[count] = writable;
    files[count++] = r;
    return true;
  }
  // With the mutex released.
  void deliver() {
    for (std::size_t i = 0; i < count; ++i) {
      files[i]->writable(already[i]);
      // Gives up the share at once. If the file was closed in the meantime, this is what closes
      // its pipe.
      files[i].reset();
    }
    count = 0;
  }
};

thread_local FakeUsbfs::Wakes* FakeUsbfs::Wakes::current = nullptr;

namespace {

// "/dev/bus/usb/001/004" gives 4, as atoi reads leading zeros as decimal. A path without a slash
// gives 0.
int devnumOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? 0 : std::atoi(path.c_str() + slash + 1);
}

bool isIn(const usbdevfs_urb* urb) { return (urb->endpoint & USB_DIR_IN) != 0; }

}  // namespace

FakeUsbfs::FakeUsbfs() = default;

FakeUsbfs::~FakeUsbfs() {
  // An instance that was not installed must not take out another one that is.
  if (installed_) tilo::usbfs::setKernel(nullptr);
}

void FakeUsbfs::install() {
  tilo::usbfs::setKernel(this);
  installed_ = true;
}

void FakeUsbfs::setLimits(const KernelLimits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
}

void FakeUsbfs::addDevice(const std::string& path, const SimOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_[path] = std::make_unique<Node>(path, options);
}

void FakeUsbfs::bindDriver(const std::string& path, int interface, const std::string& driver) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  n->drivers[interface] = driver;
  n->homeDrivers[interface] = driver;
}

// The caller holds mutex_. An unknown path gives null, so the scripting calls that use the result
// directly need a path that was added before.
FakeUsbfs::Node* FakeUsbfs::node(const std::string& path) {
  const auto found = nodes_.find(path);
  return found == nodes_.end() ? nullptr : found->second.get();
}

FakeUsbfs::File* FakeUsbfs::file(int fd) {
  const auto found = files_.find(fd);
  return found == files_.end() ? nullptr : found->second.get();
}

// Reports failure as a system call does, so that a handler can end with `return fail(...)`.
int FakeUsbfs::fail(int error) {
  errno = error;
  return -1;
}

void FakeUsbfs::failRequest(const std::string& path, unsigned long request, int error, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second script for the same request replaces the first, including its remaining count.
  node(path)->failures[request] = {error, times};
}

void FakeUsbfs::refuseSubmission(const std::string& path, int k, int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  // k counts from the next submission: after 5 submissions, k = 2 means serial 7.
  n->refusals[n->serial + k] = error;
}

// Unlike a refusal, this lets the submission succeed. serve later ends the URB with `status`
// without showing it to the device.
void FakeUsbfs::failCompletion(const std::string& path, int k, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  n->failedStatus[n->serial + k] = status;
}

// The submitter that draws this serial stops inside submit, before its URB is logged or checked. A
// test calls waitForPause, does what it wants to happen in between, and then resumeSubmission.
void FakeUsbfs::pauseSubmission(const std::string& path, int k) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  n->pausedSerial = n->serial + k;
  n->paused = true;
}

void FakeUsbfs::resumeSubmission(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  node(path)->paused = false;
  reaped_.notify_all();
}

bool FakeUsbfs::waitForPause(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  Node* n = node(path);
  // False when no submitter has arrived within ten seconds. submit notifies reaped_ after setting
  // atPause.
  return reaped_.wait_for(lock, std::chrono::seconds(10), [&] { return n->atPause; });
}

void FakeUsbfs::hold(const std::string& path, std::uint8_t endpoint, bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  if (held)
    n->held.insert(endpoint);
  else
    n->held.erase(endpoint);
  // Letting go of an endpoint serves what has piled up on it before this call returns.
  pump(*n);
}

void FakeUsbfs::halt(const std::string& path, std::uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  node(path)->device.halt(endpoint);
}

void FakeUsbfs::setSource(const std::string& path, std::size_t chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  n->device.setSource(chunk);
  // A bulk IN URB that was waiting for data may be answerable now.
  pump(*n);
}

void FakeUsbfs::unplug(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  // Set before the loop, because complete looks at it: otherwise the first -ESHUTDOWN on a bulk
  // endpoint would count as a failed transfer, and the rest of its chain would end with
  // -ECONNRESET.
  n->unplugged = true;
  while (!n->pending.empty()) {
    // A copy, as pop_front destroys the entry that complete still needs.
    const Pending p = n->pending.front();
    n->pending.pop_front();
    complete(*n, p, p.urb->type == USBDEVFS_URB_TYPE_CONTROL ? -ENODEV : -ESHUTDOWN);
  }
  n->claims.clear();
  n->ports.clear();
  // Files without pending URBs are signalled too, so that their pollers wake and learn of the
  // unplugging from reap.
  for (auto& entry : files_)
    if (entry.second->node == n) signal(*entry.second);
  reaped_.notify_all();
}

std::vector<std::string> FakeUsbfs::devicePaths() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& entry : nodes_) paths.push_back(entry.first);
  return paths;
}

void FakeUsbfs::setRequestLog(const std::string& path, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Node* n = node(path)) n->device.setRequestLog(on);
}

RequestLog FakeUsbfs::requestLog(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Node* n = node(path);
  return n ? n->device.requestLog() : RequestLog();
}

std::vector<std::uint8_t> FakeUsbfs::isoReceived(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return node(path)->device.isoReceived();
}

std::set<unsigned> FakeUsbfs::claimedPorts(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<unsigned> ports;
  for (const auto& entry : node(path)->ports) ports.insert(entry.first);
  return ports;
}

std::set<int> FakeUsbfs::claimedInterfaces(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::set<int> interfaces;
  for (const auto& entry : node(path)->claims) interfaces.insert(entry.first);
  return interfaces;
}

int FakeUsbfs::openFiles(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(files_.begin(), files_.end(), [&](const auto& entry) {
    return entry.second->node->path == path;
  }));
}

std::size_t FakeUsbfs::pendingUrbs() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : nodes_) count += entry.second->pending.size();
  return count;
}

std::vector<usbdevfs_urb> FakeUsbfs::submittedUrbs(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return node(path)->submitted.latest();
}

std::uint64_t FakeUsbfs::submittedCount(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return node(path)->submitted.total();
}

std::uint64_t FakeUsbfs::submittedCount(const std::string& path, std::uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto& counts = node(path)->submittedTo;
  const auto found = counts.find(endpoint);
  return found == counts.end() ? 0 : found->second;
}

int FakeUsbfs::discards(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  return node(path)->discards;
}

// --- readiness ---------------------------------------------------------------

void FakeUsbfs::signal(File& f) {
  // Read before the flag is set, since the Readiness needs the earlier state. Outside ioctl, as in
  // hold or unplug, there is no Wakes on the thread and the wake-up is made right here.
  const bool already = f.signalled;
  f.signalled = true;
  Wakes* wakes = Wakes::current;
  if (wakes != nullptr && wakes->keep(f.readiness, already)) return;
  f.readiness->writable(already);
}

void FakeUsbfs::settle(File& f) {
  // An unplugged device keeps its files writable, so that pollers go on to reap and get ENODEV
  // instead of sleeping.
  if (!f.completed.empty() || f.node->unplugged) return;
  f.signalled = false;
  f.readiness->unwritable();
}

// --- files -------------------------------------------------------------------

int FakeUsbfs::open(const char* path, int /*flags*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Node* n = node(path);
  if (!n || n->unplugged) return fail(ENOENT);
  int ends[2];
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  // Owns both ends from here on, so the early return below closes them.
  auto readiness = std::make_shared<Readiness>(ends[0], ends[1]);
  // The kernel rounds the size up to whole pages, so this gives the smallest pipe, with a single
  // slot that one byte occupies.
  if (::fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0) return -1;
  // Using the write end as the file's descriptor gives a number that no other open descriptor in
  // the process has, and one that can really be polled.
  const int fd = ends[1];
  files_[fd] = std::make_unique<File>(File{fd, n, {}, std::move(readiness)});
  // A fresh pipe is empty and therefore writable. Filling it states that there is nothing to reap
  // yet.
  settle(*files_[fd]);
  return fd;
}

int FakeUsbfs::readiness(int fd) { return fd; }

int FakeUsbfs::close(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  File* f = file(fd);
  if (!f) return fail(EBADF);
  Node& n = *f->node;
  for (auto it = n.claims.begin(); it != n.claims.end();)
    it = it->second == fd ? n.claims.erase(it) : std::next(it);
  for (auto it = n.ports.begin(); it != n.ports.end();)
    it = it->second == fd ? n.ports.erase(it) : std::next(it);
  // Pending URBs of this descriptor vanish without a status, as there is no file left to reap them
  // from. Their memory charge has to be given back here because complete does not run for them.
  for (auto it = n.pending.begin(); it != n.pending.end();) {
    if (it->fd == fd) {
      memory_ -= it->cost;
      it = n.pending.erase(it);
    } else {
      ++it;
    }
  }
  files_.erase(fd);
  return 0;
}

ssize_t FakeUsbfs::pread(int fd, void* buffer, size_t size, off_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  File* f = file(fd);
  if (!f) return fail(EBADF);
  if (f->node->unplugged) return fail(ENODEV);
  if (offset < 0) return fail(EINVAL);
  const auto& raw = f->node->device.rawDescriptors();
  if (static_cast<std::size_t>(offset) >= raw.size()) return 0;
  // With 50 bytes of descriptors, a read of 64 at offset 40 gives 10. The test above rules out an
  // offset past the end, which would make the subtraction wrap.
  const std::size_t n = std::min(size, raw.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, raw.data() + offset, n);
  return static_cast<ssize_t>(n);
}

// --- requests ----------------------------------------------------------------

int FakeUsbfs::ioctl(int fd, unsigned long request, void* argument) {
  Wakes wakes;
  int result;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    result = handleIoctl(fd, request, argument, lock);
  }
  // The pipe calls in deliver may overwrite errno, which belongs to the result of the request.
  const int error = errno;
  wakes.deliver();
  errno = error;
  return result;
}

int FakeUsbfs::handleIoctl(int fd, unsigned long request, void* argument,
                        std::unique_lock<std::mutex>& lock) {
  File* f = file(fd);
  if (!f) return fail(EBADF);
  Node& n = *f->node;
  // Looked up before the request is examined, so a scripted failure also hits reaps and requests
  // to an unplugged device.
  if (auto scripted = n.failures.find(request); scripted != n.failures.end()) {
    const int error = scripted->second.first;
    // times = 2 goes to 1 and then to 0, which makes two failures. A count of 0 or less still
    // fails once.
    if (--scripted->second.second <= 0) n.failures.erase(scripted);
    return fail(error);
  }
  // Comes before the unplugged test, because URBs ended by an unplug must still be collected.
  if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY)
    return reap(*f, argument, request == USBDEVFS_REAPURB, lock);
  if (n.unplugged) return fail(ENODEV);
  SimDevice& device = n.device;
  switch (request) {
    case USBDEVFS_SUBMITURB: return submit(*f, static_cast<usbdevfs_urb*>(argument), lock);
    case USBDEVFS_DISCARDURB: return discard(*f, static_cast<usbdevfs_urb*>(argument));
    case USBDEVFS_CONTROL: return control(*f, static_cast<usbdevfs_ctrltransfer*>(argument));
    case USBDEVFS_CLAIMINTERFACE: return claimInterface(*f, *static_cast<unsigned*>(argument));
    case USBDEVFS_RELEASEINTERFACE: {
      const auto found = n.claims.find(static_cast<int>(*static_cast<unsigned*>(argument)));
      if (found == n.claims.end() || found->second != fd) return fail(EINVAL);
      n.claims.erase(found);
      return 0;
    }
    case USBDEVFS_SETCONFIGURATION: {
      for (const auto& claim : n.claims)
        if (claim.second != fd) return fail(EBUSY);
      // -1 unconfigures, as 0 does for devices without a configuration 0.
      const int value = *static_cast<int*>(argument);
      if (!device.setConfiguration(value == -1 ? 0 : value)) return fail(EINVAL);
      return 0;
    }
    case USBDEVFS_SETINTERFACE: {
      const auto* setting = static_cast<usbdevfs_setinterface*>(argument);
      const int interface = static_cast<int>(setting->interface);
      if (!device.hasAlternate(interface, static_cast<int>(setting->altsetting)))
        return fail(EINVAL);
      // Setting an alternate claims the interface on the way, as in the kernel. The alternate is
      // checked first so that a bad one leaves no claim behind.
      if (int rc = claimInterface(*f, setting->interface)) return rc;
      device.setAlternate(interface, static_cast<int>(setting->altsetting));
      return 0;
    }
    case USBDEVFS_GETDRIVER: {
      auto* request = static_cast<usbdevfs_getdriver*>(argument);
      const int interface = static_cast<int>(request->interface);
      std::string name;
      // A claim through any file reads as "usbfs", since in the kernel a claim binds the interface
      // to the usbfs driver.
      if (n.drivers.count(interface))
        name = n.drivers[interface];
      else if (n.claims.count(interface))
        name = "usbfs";
      else
        return fail(ENODATA);
      std::snprintf(request->driver, sizeof request->driver, "%s", name.c_str());
      return 0;
    }
    case USBDEVFS_CONNECTINFO: {
      auto* info = static_cast<usbdevfs_connectinfo*>(argument);
      info->devnum = static_cast<unsigned>(devnumOf(n.path));
      info->slow = device.options().speed == USB_SPEED_LOW;
      return 0;
    }
    case USBDEVFS_RESET: return 0;
    case USBDEVFS_RESETEP: {
      const unsigned endpoint = *static_cast<unsigned*>(argument);
      // The mask drops the direction bit, so 0x00 and 0x80 both mean endpoint 0, which is accepted
      // without a lookup.
      if ((endpoint & 0x7f) != 0 && !device.endpoint(static_cast<std::uint8_t>(endpoint)))
        return fail(ENOENT);
      return 0;
    }
    case USBDEVFS_CLEAR_HALT: {
      const unsigned endpoint = *static_cast<unsigned*>(argument);
      if ((endpoint & 0x7f) != 0 && !device.endpoint(static_cast<std::uint8_t>(endpoint)))
        return fail(ENOENT);
      device.clearHalt(static_cast<std::uint8_t>(endpoint));
      return 0;
    }
    case USBDEVFS_IOCTL: return usbIoctl(*f, static_cast<usbdevfs_ioctl*>(argument));
    case USBDEVFS_DISCONNECT_CLAIM: {
      const auto* request = static_cast<usbdevfs_disconnect_claim*>(argument);
      const int interface = static_cast<int>(request->interface);
      if (!device.hasInterface(interface)) return fail(EINVAL);
      const auto bound = n.drivers.find(interface);
      if (bound != n.drivers.end()) {
        const bool named = bound->second == request->driver;
        const bool except = request->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER;
        const bool ifDriver = request->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER;
        // EXCEPT_DRIVER unbinds any driver but the named one, IF_DRIVER just the named one, and no
        // flag unbinds whatever is there. With "usbhid" both bound and named, EXCEPT_DRIVER leaves
        // it in place and the claim below fails with EBUSY, while IF_DRIVER removes it and the
        // claim can go ahead.
        if ((except && !named) || (ifDriver && named) || (!except && !ifDriver))
          n.drivers.erase(bound);
      }
      return claimInterface(*f, request->interface);
    }
    case USBDEVFS_CLAIM_PORT:
    case USBDEVFS_RELEASE_PORT: {
      if (!device.options().hub) return fail(ENOTTY);
      const unsigned port = *static_cast<unsigned*>(argument);
      if (port < 1 || port > static_cast<unsigned>(device.options().hubPorts)) return fail(EINVAL);
      if (request == USBDEVFS_CLAIM_PORT) {
        // A port that is taken is refused even to the file that holds it, unlike an interface.
        if (n.ports.count(port)) return fail(EBUSY);
        n.ports[port] = fd;
      } else {
        const auto found = n.ports.find(port);
        if (found == n.ports.end() || found->second != fd) return fail(EINVAL);
        n.ports.erase(found);
      }
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

// A claim by `f` itself does not make the interface busy, so claiming again succeeds. A bound
// kernel driver blocks every file.
bool FakeUsbfs::interfaceBusy(const File& f, int interface) const {
  const Node& n = *f.node;
  const auto claim = n.claims.find(interface);
  if (claim != n.claims.end() && claim->second != f.fd) return true;
  return n.drivers.count(interface) != 0;
}

int FakeUsbfs::claimInterface(File& f, unsigned interface) {
  Node& n = *f.node;
  if (!n.device.hasInterface(static_cast<int>(interface))) return fail(ENOENT);
  if (interfaceBusy(f, static_cast<int>(interface))) return fail(EBUSY);
  n.claims[static_cast<int>(interface)] = f.fd;
  return 0;
}

int FakeUsbfs::usbIoctl(File& f, usbdevfs_ioctl* command) {
  Node& n = *f.node;
  const int interface = command->ifno;
  // ioctl_code is an int, and codes such as USBDEVFS_HUB_PORTINFO have the top bit set. Going
  // through unsigned avoids a sign extension to 64 bits that would make the comparisons fail.
  const auto code = static_cast<unsigned long>(static_cast<unsigned>(command->ioctl_code));
  if (code == USBDEVFS_HUB_PORTINFO) {
    if (!n.device.options().hub) return fail(ENOSYS);
    auto* info = static_cast<usbdevfs_hub_portinfo*>(command->data);
    info->nports = static_cast<char>(n.device.options().hubPorts);
    for (int i = 0; i < info->nports; ++i) info->port[i] = 0;
    // The size of the answer in bytes, one for the count and one for each port: 4 ports give 5.
    return info->nports + 1;
  }
  if (code != USBDEVFS_DISCONNECT && code != USBDEVFS_CONNECT) return fail(ENOTTY);
  if (n.device.configuration() == 0) return fail(EHOSTUNREACH);
  if (!n.device.hasInterface(interface)) return fail(EINVAL);
  if (code == USBDEVFS_DISCONNECT) {
    // A kernel driver goes first; without one, another file's claim is taken away, as that too is
    // a driver binding. The caller's own claim stays and gives ENODATA.
    if (n.drivers.erase(interface)) return 0;
    if (n.claims.count(interface) && n.claims[interface] != f.fd) {
      n.claims.erase(interface);
      return 0;
    }
    return fail(ENODATA);
  }
  if (n.drivers.count(interface) || n.claims.count(interface)) return fail(EBUSY);
  const auto home = n.homeDrivers.find(interface);
  // 0 says that no driver was found to bind, 1 that one was bound.
  if (home == n.homeDrivers.end()) return 0;
  n.drivers[interface] = home->second;
  return 1;
}

int FakeUsbfs::control(File& f, usbdevfs_ctrltransfer* transfer) {
  usb_ctrlrequest setup{};
  setup.bRequestType = transfer->bRequestType;
  setup.bRequest = transfer->bRequest;
  setup.wValue = transfer->wValue;
  setup.wIndex = transfer->wIndex;
  setup.wLength = transfer->wLength;
  if (transfer->wLength > 0 && !transfer->data) return fail(EFAULT);
  const ControlResult result =
      f.node->device.control(setup, static_cast<const std::uint8_t*>(transfer->data));
  // An answer that never comes is reported at once, without waiting for the transfer's own
  // timeout.
  if (result.never) return fail(ETIMEDOUT);
  // status is a negative errno, as in a URB, while fail takes the positive number.
  if (result.status) return fail(-result.status);
  if (!(transfer->bRequestType & USB_DIR_IN)) return transfer->wLength;
  const std::size_t n = std::min<std::size_t>(transfer->wLength, result.in.size());
  if (n) std::memcpy(transfer->data, result.in.data(), n);
  return static_cast<int>(n);
}

// A bulk URB of 16384 bytes costs 16384 + 56 = 16440. An isochronous one of 8192 bytes in 8
// packets costs 8192 + 56 + 8 * 12 = 8344. Negative counts are raised to 0 so that the casts
// cannot wrap.
std::size_t FakeUsbfs::urbCost(const usbdevfs_urb* urb) const {
  const std::size_t packets = urb->type == USBDEVFS_URB_TYPE_ISO
                                  ? static_cast<std::size_t>(std::max(urb->number_of_packets, 0))
                                  : 0;
  return static_cast<std::size_t>(std::max(urb->buffer_length, 0)) + sizeof(usbdevfs_urb) +
         packets * sizeof(usbdevfs_iso_packet_desc);
}

int FakeUsbfs::submit(File& f, usbdevfs_urb* urb, std::unique_lock<std::mutex>& lock) {
  static_assert(sizeof(usbdevfs_urb) == 56 && sizeof(usbdevfs_iso_packet_desc) == 12);
  Node& n = *f.node;
  // Counted before any check, so a submission that is refused uses up a number too.
  const int serial = ++n.serial;
  if (serial == n.pausedSerial) {
    n.atPause = true;
    reaped_.notify_all();
    // The mutex is released during the wait, so other threads can work on the device. Completions
    // notify reaped_ as well, hence the condition.
    reaped_.wait(lock, [&] { return !n.paused; });
    n.atPause = false;
  }
  // Logged before the checks, so refused URBs are included. The copy shows what the caller passed
  // in, not the outcome, and lacks the packet descriptors, which lie behind the struct.
  n.submitted.push(*urb);
  ++n.submittedTo[urb->endpoint];
  if (auto refused = n.refusals.find(serial); refused != n.refusals.end()) {
    const int error = refused->second;
    n.refusals.erase(refused);
    return fail(error);
  }
  if (urb->buffer_length < 0) return fail(EINVAL);
  if (urb->buffer_length > 0 && !urb->buffer) return fail(EFAULT);
  SimDevice& device = n.device;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    if ((urb->endpoint & 0x7f) != 0) return fail(EINVAL);
    if (urb->buffer_length < 8) return fail(EINVAL);
    const auto* setup = static_cast<const std::uint8_t*>(urb->buffer);
    // Little-endian in bytes 6 and 7: hex 12 00 is 18, so the buffer must hold at least 8 + 18 =
    // 26 bytes.
    const int wLength = setup[6] | setup[7] << 8;
    if (wLength + 8 > urb->buffer_length) return fail(EINVAL);
  } else {
    const auto endpoint = device.endpoint(urb->endpoint);
    if (!endpoint) return fail(ENOENT);
    static const int expected[] = {USB_ENDPOINT_XFER_ISOC, USB_ENDPOINT_XFER_INT, -1,
                                   USB_ENDPOINT_XFER_BULK};
    // `expected` is indexed by URB type, so the range test has to come first. The -1 stands at the
    // control type, which was dealt with above.
    if (urb->type > USBDEVFS_URB_TYPE_BULK || expected[urb->type] != endpoint->type)
      return fail(EINVAL);
    if (interfaceBusy(f, endpoint->interface)) return fail(EBUSY);
    if (urb->type == USBDEVFS_URB_TYPE_ISO) {
      if (urb->number_of_packets < 1 || urb->number_of_packets > 128) return fail(EINVAL);
      std::size_t total = 0;
      for (int i = 0; i < urb->number_of_packets; ++i) {
        if (urb->iso_frame_desc[i].length > device.maxIsoPacket()) return fail(EINVAL);
        total += urb->iso_frame_desc[i].length;
      }
      if (total > static_cast<std::size_t>(urb->buffer_length)) return fail(EINVAL);
      // A limit of 0 means no limit, here and for bulk and interrupt lengths below.
      if (limits_.maxIsoBufferLength && urb->buffer_length > limits_.maxIsoBufferLength)
        return fail(EINVAL);
    } else {
      if (limits_.maxBulkLength && urb->buffer_length > limits_.maxBulkLength) return fail(EINVAL);
      if (urb->type == USBDEVFS_URB_TYPE_BULK) {
        if (urb->flags & USBDEVFS_URB_BULK_CONTINUATION) {
          // Keeps the later parts of a broken transfer from reaching the device as if the earlier
          // ones had arrived.
          if (n.continuationDisabled.count(urb->endpoint)) return fail(EREMOTEIO);
        } else {
          n.continuationDisabled.erase(urb->endpoint);
        }
      }
    }
    // As in usbfs, submitting claims the interface. This stands after the checks, so a URB they
    // reject leaves no claim.
    n.claims[endpoint->interface] = f.fd;
  }
  const std::size_t cost = urbCost(urb);
  // One budget is shared by all devices, and reaching it exactly is still allowed. The charge is
  // given back when the URB completes, is cancelled with its chain, or goes with its closed file.
  if (memory_ + cost > limits_.memory) return fail(ENOMEM);
  memory_ += cost;
  // Reset before queueing, as pump below may complete the URB before submit returns; clearing
  // these later would wipe out the result.
  urb->status = -EINPROGRESS;
  urb->actual_length = 0;
  urb->error_count = 0;
  n.pending.push_back(Pending{urb, f.fd, serial, cost});
  pump(n);
  return 0;
}

// Finds URBs that are still pending on this same file; one that has completed gives EINVAL and is
// there to be reaped. A discarded URB comes back through reap as well, with -ECONNRESET.
int FakeUsbfs::discard(File& f, usbdevfs_urb* urb) {
  Node& n = *f.node;
  for (auto it = n.pending.begin(); it != n.pending.end(); ++it) {
    if (it->urb == urb && it->fd == f.fd) {
      const Pending p = *it;
      n.pending.erase(it);
      ++n.discards;
      complete(n, p, -ECONNRESET);
      // The discarded URB may have been blocking its endpoint, so those behind it get their turn
      // now.
      pump(n);
      return 0;
    }
  }
  return fail(EINVAL);
}

// A reaper that does not wait reaps until it is told there is nothing: the
// readiness goes with that answer, after the last URB has been handed over,
// so that its system calls do not delay the URB.
int FakeUsbfs::reap(File& f, void* argument, bool wait, std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (!f.completed.empty()) {
      *static_cast<void**>(argument) = f.completed.front();
      f.completed.pop_front();
      // A waiting reaper may not come back for an EAGAIN, so the readiness has to be taken away
      // here.
      if (wait) settle(f);
      return 0;
    }
    // Tested after the completed queue, so URBs that ended before or during the unplug are handed
    // out first.
    if (f.node->unplugged) return fail(ENODEV);
    if (!wait) {
      settle(f);
      return fail(EAGAIN);
    }
    // reaped_ is notified for events on other files and devices too, so after each wake-up the
    // loop looks at everything again.
    reaped_.wait(lock);
  }
}

// The entry must already be out of n.pending and `p` a copy, because cancelContinuation erases
// from that list. A discard's -ECONNRESET does not count as a failed transfer and leaves the chain
// alone.
void FakeUsbfs::complete(Node& n, const Pending& p, int status) {
  usbdevfs_urb* urb = p.urb;
  urb->status = status;
  memory_ -= p.cost;
  if (File* f = file(p.fd)) {
    f->completed.push_back(urb);
    signal(*f);
  }
  reaped_.notify_all();
  // A failed bulk transfer takes the rest of its continuation chain with it.
  if (urb->type == USBDEVFS_URB_TYPE_BULK && status < 0 && status != -ECONNRESET &&
      status != -ENOENT && !n.unplugged)
    cancelContinuation(n, urb->endpoint);
}

void FakeUsbfs::cancelContinuation(Node& n, std::uint8_t endpoint) {
  n.continuationDisabled.insert(endpoint);
  for (auto it = n.pending.begin(); it != n.pending.end();) {
    if (it->urb->endpoint != endpoint) {
      ++it;
      continue;
    }
    // The first URB without the flag starts a new transfer. With A and B flagged, C not and D
    // flagged, A and B are cancelled while C and D stay.
    if (!(it->urb->flags & USBDEVFS_URB_BULK_CONTINUATION)) break;
    const Pending p = *it;
    it = n.pending.erase(it);
    p.urb->status = -ECONNRESET;
    p.urb->actual_length = 0;
    memory_ -= p.cost;
    if (File* f = file(p.fd)) {
      // No notify is needed: complete has just made one, and the threads it wakes cannot look
      // before the mutex is released, when these URBs are queued too.
      f->completed.push_back(p.urb);
      signal(*f);
    }
  }
}

// Keeps submission order within an endpoint: when a URB cannot be served, later ones for the same
// endpoint are passed over, while other endpoints still get their turn. It ends after a pass that
// serves nothing.
void FakeUsbfs::pump(Node& n) {
  bool progress = true;
  while (progress) {
    progress = false;
    // Started afresh in each pass, because serving one URB may change what the device can answer
    // for another.
    std::set<std::uint8_t> blocked;
    for (auto it = n.pending.begin(); it != n.pending.end(); ++it) {
      if (blocked.count(it->urb->endpoint)) continue;
      const Pending p = *it;
      if (serve(n, p)) {
        progress = true;
        break;  // serve removed the entry; scan again
      }
      blocked.insert(p.urb->endpoint);
    }
  }
}

// True when the URB has been completed and removed from pending. False leaves it there for a later
// pump.
bool FakeUsbfs::serve(Node& n, const Pending& p) {
  usbdevfs_urb* urb = p.urb;
  SimDevice& device = n.device;
  auto done = [&](int status) {
    // Removed before complete runs, since a failed bulk URB makes cancelContinuation walk the same
    // list.
    n.pending.erase(std::find_if(n.pending.begin(), n.pending.end(),
                                 [&](const Pending& q) { return q.urb == urb; }));
    complete(n, p, status);
    return true;
  };
  // Tested before the scripted failure, so on a held endpoint that failure waits as well.
  if (n.held.count(urb->endpoint)) return false;
  if (auto failed = n.failedStatus.find(p.serial); failed != n.failedStatus.end()) {
    const int status = failed->second;
    n.failedStatus.erase(failed);
    urb->actual_length = 0;
    return done(status);
  }
  auto* data = static_cast<std::uint8_t*>(urb->buffer);
  const auto length = static_cast<std::size_t>(urb->buffer_length);
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    usb_ctrlrequest setup{};
    std::memcpy(&setup, data, sizeof setup);
    const ControlResult result = device.control(setup, data + 8);
    if (result.never) return false;
    if (result.status) return done(result.status);
    if (setup.bRequestType & USB_DIR_IN) {
      // submit made sure that wLength + 8 fits the buffer, so this count fits behind the setup
      // packet.
      const std::size_t count = std::min<std::size_t>(setup.wLength, result.in.size());
      // Not memcpy: an empty answer's data() may be null.
      std::copy_n(result.in.begin(), count, data + 8);
      // Leaves out the 8 setup bytes: an 18-byte answer reports 18, although it ends at byte 26 of
      // the buffer.
      urb->actual_length = static_cast<int>(count);
    } else {
      urb->actual_length = setup.wLength;
    }
    return done(0);
  }
  // The URB ends at once rather than waiting for the halt to be cleared. On a bulk endpoint
  // complete then cancels the chain behind it.
  if (device.halted(urb->endpoint)) return done(-EPIPE);
  if (urb->type == USBDEVFS_URB_TYPE_ISO) {
    // Packets lie back to back at their requested lengths: three of 192 bytes start at 0, 192 and
    // 384 and report 576 in all. submit checked that the sum fits the buffer.
    std::size_t offset = 0;
    int actual = 0;
    for (int i = 0; i < urb->number_of_packets; ++i) {
      auto& packet = urb->iso_frame_desc[i];
      if (isIn(urb))
        device.isoIn(data + offset, packet.length);
      else
        device.isoOut(data + offset, packet.length);
      packet.actual_length = packet.length;
      packet.status = 0;
      offset += packet.length;
      actual += static_cast<int>(packet.length);
    }
    urb->actual_length = actual;
    return done(0);
  }
  if (device.options().hub) return false;  // no port changes to report
  if (!isIn(urb)) {
    // Interrupt OUT data is accepted in full but not passed to the device.
    if (urb->type == USBDEVFS_URB_TYPE_BULK) device.bulkOut(data, length);
    urb->actual_length = urb->buffer_length;
    return done(0);
  }
  std::size_t got = 0;
  if (urb->type == USBDEVFS_URB_TYPE_INTERRUPT) {
    got = device.interruptIn(data, length);
  } else {
    // Without data a bulk IN URB stays pending, whereas an interrupt IN completes with whatever
    // length the device returns.
    if (!device.bulkInReady()) return false;
    got = device.bulkIn(data, length);
  }
  urb->actual_length = static_cast<int>(got);
  const bool shortNotOk = urb->flags & USBDEVFS_URB_SHORT_NOT_OK;
  // If 512 bytes were asked for and 100 came, actual_length is 100 either way, and the flag turns
  // status 0 into -EREMOTEIO. For bulk that counts as a failure and cancels the chain.
  return done(got < length && shortNotOk ? -EREMOTEIO : 0);
}

}  // namespace corvane::testing::usb
