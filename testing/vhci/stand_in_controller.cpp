/*
 * Plays the kernel side of a virtual USB host controller inside the process. Tests submit URBs;
 * the user of the descriptor fetches them as work items through ioctl, copies OUT data with a data
 * fetch and gives results back, which await then returns. Connected ports are reset one at a time
 * and enumerated with control URBs of the controller's own, each completion queuing the next step.
 * One mutex guards the shared state, and ioctl and submit gather their wake-ups in Deferred to
 * deliver them after unlocking. Registration creates the ports, so it has to come before port
 * requests; closing drops unfinished URBs.
 */
#include "testing/vhci/stand_in_controller.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace corvane::testing {

using namespace vhci::wire;

namespace {

// Linux's ECONNRESET as a negative URB status, given to a URB that is cancelled before anyone
// fetched it.
constexpr std::int32_t kEconnreset = -104;
// Spare URB nodes and IN buffers kept for reuse, each.
constexpr std::size_t kSpares = 32;

std::string hex(std::uint64_t v) {
  char text[32];
  std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(v));
  return text;
}

// Type 2 is a control URB, whose direction lies in the request type and not in the endpoint
// address. Without a data stage it counts as OUT: a set-address request with wLength 0 has nothing
// to return.
bool isIn(const UrbRequest& r) {
  if (r.type == 2) return (r.bmRequestType & 0x80) != 0 && r.wLength != 0;
  return (r.epadr & 0x80) != 0;
}

}  // namespace

// A URB goes from kQueued to kDelivered when its work item is fetched, and to kCompleted when it
// is given back. kDropped means the kernel side has let go of it, and data fetches and give-backs
// then answer ECANCELED.
struct StandInController::Urb {
  enum class State { kQueued, kDelivered, kCompleted, kDropped };
  UrbRequest req;
  UrbDescription desc;
  std::uint64_t handle = 0;
  State state = State::kQueued;
  // Set once a cancel item is queued for a delivered URB. Data fetches are refused from then on,
  // but the give-back is still accepted and completes it.
  bool unlinked = false;
  // Lets giveBack record a violation when an OUT URB succeeds although nobody read its data.
  bool dataFetched = false;
  // A data fetch or give-back copying bytes with the lock released.
  bool fetching = false;
  bool givingBack = false;
  int enumeratingPort = 0;  // the hub's own URB for this port, 0 for a test's
  std::optional<UrbResult> result;
};

// One root hub port. A new connection replaces the whole struct, so counters and errors describe
// the present device only.
struct StandInController::Port {
  std::uint16_t status = 0;
  // Holds change bits only until queuePort has copied them into a work item.
  std::uint16_t change = 0;
  std::uint8_t flags = 0;
  bool connected = false;
  std::uint16_t bus = 0;
  std::uint8_t address = 0;
  Enumeration enumeration = Enumeration::kNone;
  int enumerations = 0;  // completed since the port was connected
  std::string error;
  // Position in the enumeration sequence, 0 to 5 for the control requests and 6 once they have all
  // succeeded.
  int step = 0;
  std::uint8_t maxPacket0 = 0;
  // Taken from the configuration header in step 3 and used as the request length of step 4.
  std::uint16_t totalLength = 0;
  std::uint8_t configuration = 0;
  int resumed = 0;
};

StandInController::StandInController() : nextHandle_(0xffff888012340000ull) {}

StandInController::~StandInController() {
  if (fd_ >= 0) ::close(fd_);
}

int StandInController::open() {
  std::lock_guard lock(mutex_);
  if (openError_ != 0) {
    errno = openError_;
    return -1;
  }
  // One descriptor at a time: a second open is refused until close has run.
  if (fd_ >= 0) {
    errno = EBUSY;
    return -1;
  }
  // Non-blocking, so that the read in updateReadiness cannot stall while the mutex is held.
  fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ < 0) return -1;
  ++opens_;
  // A new eventfd starts with a count of zero, so it is not readable yet.
  readable_ = false;
  changed_.notify_all();
  workReady_.notify_all();
  return fd_;
}

void StandInController::close(int fd) {
  std::lock_guard lock(mutex_);
  // With nothing open fd_ is -1, which a caller passing -1 would match; the second test catches
  // that case.
  if (fd != fd_ || fd < 0) {
    violations_.push_back("close of an unknown descriptor");
    return;
  }
  ::close(fd_);
  fd_ = -1;
  clearState();
  changed_.notify_all();
  // A thread blocked in fetchWork wakes, sees that the descriptor has changed and returns EBADF.
  workReady_.notify_all();
}

int StandInController::waitDescriptor(int fd) { return fd; }

// Sets errno and returns -1 as a system call would. An empty violation marks a failure that a
// correct caller can meet, such as a timeout or a dropped URB; other text is kept for the test to
// read. The caller holds the mutex.
int StandInController::fail(int error, const std::string& violation) {
  if (!violation.empty()) violations_.push_back(violation);
  errno = error;
  return -1;
}

// The wake-ups one thread holds back while it is inside an entry point that
// delivers them after unlocking.
struct StandInController::Deferred {
  // Awaiters beyond this many are notified at once, with the mutex still held, instead of being
  // kept for later.
  static constexpr std::size_t kKept = 4;
  StandInController* owner = nullptr;
  bool worker = false;
  bool observers = false;
  // Held by copy: the awaiting thread may see its result and return before
  // the wake-up is delivered.
  std::array<std::shared_ptr<std::condition_variable>, kKept> awaiters;
  std::size_t awaiterCount = 0;
  Deferred* previous = nullptr;
  // The innermost instance on this thread. The wake functions find it here, so they need no extra
  // parameter, and previous restores the outer one when scopes nest.
  static thread_local Deferred* current;

  explicit Deferred(StandInController* o) : owner(o), previous(current) { current = this; }
  ~Deferred() { current = previous; }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  // With the mutex released.
  void deliver() {
    if (worker) owner->workReady_.notify_one();
    if (observers) owner->changed_.notify_all();
    worker = observers = false;
    for (std::size_t i = 0; i < awaiterCount; ++i) {
      awaiters[i]->notify_one();
      awaiters[i].reset();
    }
    awaiterCount = 0;
  }
};

thread_local StandInController::Deferred* StandInController::Deferred::current = nullptr;

void StandInController::wakeWorker() {
  Deferred* d = Deferred::current;
  // The owner is compared because a thread may be inside an entry point of another controller,
  // whose Deferred must not collect this one's wake-ups.
  if (d != nullptr && d->owner == this) {
    d->worker = true;
  } else {
    workReady_.notify_one();
  }
}

void StandInController::wakeAwaiter(std::uint64_t handle) {
  Deferred* d = Deferred::current;
  // Several threads may await the same handle, so the loop goes on after a match.
  for (const Awaiter& a : awaiters_) {
    if (a.handle != handle) continue;
    if (d != nullptr && d->owner == this && d->awaiterCount < Deferred::kKept) {
      d->awaiters[d->awaiterCount++] = a.wake;
    } else {
      a.wake->notify_one();
    }
  }
}

void StandInController::wakeObservers() {
  Deferred* d = Deferred::current;
  if (d != nullptr && d->owner == this) {
    d->observers = true;
  } else {
    changed_.notify_all();
  }
}

int StandInController::ioctl(int fd, std::uint32_t request, std::span<std::uint8_t> record) {
  // Declared before the lock is taken and delivered after it is released, so a woken thread does
  // not run straight into a mutex that is still held.
  Deferred deferred(this);
  std::unique_lock lock(mutex_);
  const int result = dispatch(fd, request, record, lock);
  // Unlocking and notifying may overwrite errno, and the caller reads it as the result of the
  // ioctl, so it is saved here and restored last.
  const int error = errno;
  lock.unlock();
  deferred.deliver();
  errno = error;
  return result;
}

int StandInController::dispatch(int fd, std::uint32_t request, std::span<std::uint8_t> record,
                                std::unique_lock<std::mutex>& lock) {
  if (fd < 0 || fd != fd_) return fail(EBADF, "ioctl on a descriptor that is not open");
  // Checked ahead of the switch, so the handlers can read and write the record without testing its
  // size again.
  if (record.size() != recordSize(request))
    return fail(EFAULT, "record size does not match ioctl " + hex(request));
  switch (request) {
    case kRegister:
      return registerController(record);
    case kPortState:
      return portState(record);
    case kFetchWork:
      return fetchWork(lock, record);
    case kFetchData64:
      return fetchData(record, lock);
    case kGiveBack64:
      return giveBack(record, lock);
    default:
      return fail(ENOTTY, "unknown ioctl " + hex(request));
  }
}

int StandInController::registerController(std::span<std::uint8_t> record) {
  Registration r;
  read(record, r);
  if (registration_) return fail(EBUSY, "controller registered twice");
  // A refusal set by the test stays in force for later attempts until it is set back to 0, and it
  // records no violation.
  if (registrationError_ != 0) return fail(registrationError_, "");
  if (r.port_count < 1 || r.port_count > 31) return fail(EINVAL, "registration with bad port count");
  r.dev_id = 0;
  r.busnum = busnum_;
  r.busnum2 = busnum2_;
  r.bus_id.fill(0);
  // A bus id longer than the field is cut to fit; a shorter one is followed by the zeros filled in
  // above.
  std::memcpy(r.bus_id.data(), busId_.data(), std::min(busId_.size(), r.bus_id.size()));
  write(r, record);
  registration_ = r;
  ports_.assign(r.port_count, Port{});
  // The hub powers every port on.
  for (int i = 1; i <= r.port_count; ++i) {
    // User space receives one port item per port, in index order, before anything has been
    // connected.
    ports_[i - 1].status = kPower;
    queuePort(i);
  }
  changed_.notify_all();
  return 0;
}

// Port numbers start at 1, so port 1 is ports_[0]. Index 0, an index past the last port and any
// index before registration give null.
StandInController::Port* StandInController::portAt(int index) {
  if (index < 1 || static_cast<std::size_t>(index) > ports_.size()) return nullptr;
  return &ports_[index - 1];
}

const StandInController::Port* StandInController::portAt(int index) const {
  if (index < 1 || static_cast<std::size_t>(index) > ports_.size()) return nullptr;
  return &ports_[index - 1];
}

// Work wakes the one fetching thread; only port items concern the waiters
// on enumeration and port states.
void StandInController::queue(const WorkItem& item) {
  work_.push_back(item);
  // An item a thread already waiting in fetch work takes at once never makes
  // the descriptor readable: the kernel's poll would not report it either,
  // and the eventfd's two system calls would be the stand-in's own cost.
  if (work_.size() > fetchersWaiting_) updateReadiness();
  wakeWorker();
  if (item.kind != kWorkUrb && item.kind != kWorkCancel) wakeObservers();
}

// The item is a snapshot: later changes to the port do not reach an item already queued, which is
// why each transition queues its own.
void StandInController::queuePort(int index) {
  Port& p = ports_[index - 1];
  WorkItem item;
  item.kind = kWorkPort;
  item.port = {p.status, p.change, static_cast<std::uint8_t>(index), p.flags};
  p.change = 0;  // the hub acknowledges what it reported
  queue(item);
}

// Keeps the eventfd readable while work is pending. The readable_ flag limits this to one write
// when the queue fills and one read when it empties, so the count stays at 0 or 1. If a call fails
// the flag keeps its value and the next change tries again.
void StandInController::updateReadiness() {
  if (fd_ < 0) return;
  if (!work_.empty() && !readable_) {
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) == sizeof one) readable_ = true;
  } else if (work_.empty() && readable_) {
    std::uint64_t value = 0;
    if (::read(fd_, &value, sizeof value) == sizeof value) readable_ = false;
  }
}

int StandInController::fetchWork(std::unique_lock<std::mutex>& lock,
                                 std::span<std::uint8_t> record) {
  WorkItem asked;
  read(record, asked);
  // Remembered because the wait releases the mutex, and the descriptor may be closed meanwhile.
  const int fd = fd_;
  // A zero or negative timeout makes this a poll: it returns an item already queued or ETIMEDOUT
  // at once.
  const auto wait = std::chrono::milliseconds(asked.timeout > 0 ? asked.timeout : 0);
  ++fetchersWaiting_;
  workReady_.wait_for(lock, wait, [&] { return !work_.empty() || fd_ != fd; });
  --fetchersWaiting_;
  if (fd_ != fd) return fail(EBADF, "");
  if (work_.empty()) return fail(ETIMEDOUT, "");
  WorkItem item = work_.front();
  work_.pop_front();
  updateReadiness();
  if (item.kind == kWorkUrb) {
    auto it = urbs_.find(item.handle);
    // From here on the handle may be used in data fetches and give-backs. An injected item may
    // carry a handle that no URB has, so a miss is accepted.
    if (it != urbs_.end()) it->second.state = Urb::State::kDelivered;
  }
  // The item overwrites the caller's whole record, so the timeout it passed in is put back.
  item.timeout = asked.timeout;
  write(item, record);
  return 0;
}

int StandInController::portState(std::span<std::uint8_t> record) {
  PortStatus p;
  read(record, p);
  // Logged before any check, so refused requests are counted and listed too.
  portRequests_.push(p);
  changed_.notify_all();
  if (portStateError_ != 0) {
    const int e = portStateError_;
    // This refusal is used up by one request, unlike those of open and registration.
    portStateError_ = 0;
    return fail(e, "");
  }
  if (record[6] != 0 || record[7] != 0) violations_.push_back("port state with reserved bytes set");
  Port* port = portAt(p.index);
  if (!registration_ || port == nullptr) return fail(EINVAL, "");
  const int index = p.index;
  // The change bits are tested in a fixed order and only the first match is handled: a request
  // carrying both connection and reset is treated as a connection change.
  if (p.change & kCConnection) {
    if (p.status & kConnection) {
      if (port->connected) return fail(EBUSY, "connect on a connected port");
      *port = Port{};
      port->connected = true;
      const bool superSpeed = (p.flags & kFlagSuperSpeed) != 0;
      port->flags = superSpeed ? kFlagSuperSpeed : 0;
      port->bus = static_cast<std::uint16_t>(superSpeed ? busnum2_ : busnum_);
      // Only the speed bits are taken from the request; power and connection are set here whatever
      // else it holds.
      port->status = kPower | kConnection | (p.status & (kLowSpeed | kHighSpeed));
      port->change = kCConnection;
      port->enumeration = Enumeration::kRunning;
      // The connect item goes out before the reset item, so user space sees the device attached
      // before it is asked to reset it.
      queuePort(index);
      // A device answers at address 0 from its reset until it gets its own address, so only one
      // port may be in that phase. If ports 1 and 2 connect together, port 2's reset is queued
      // once port 1 has its address or has failed.
      waitingResets_.push_back(index);
      nextResetIfIdle();
    } else {
      const std::uint16_t bus = port->bus;
      const std::uint8_t address = port->address;
      // Only an enumeration under way turns into a failure; one that finished keeps kDone, and
      // waitEnumerations checks connected as well.
      if (port->enumeration == Enumeration::kRunning) failEnumeration(*port, "disconnected");
      port->connected = false;
      port->status = kPower;
      port->change = kCConnection;
      port->flags = 0;
      queuePort(index);
      // The device's URBs die with it.
      for (auto& [handle, urb] : urbs_) {
        // A completed URB keeps its state, since its result may still be waiting for its awaiter.
        if (urb.state == Urb::State::kCompleted || urb.state == Urb::State::kDropped) continue;
        if (urb.desc.busnum == bus && (urb.desc.devadr == address || urb.enumeratingPort == index))
          urb.state = Urb::State::kDropped;
      }
      std::erase(waitingResets_, index);
      if (resettingPort_ == index) {
        resettingPort_ = 0;
        nextResetIfIdle();
      }
    }
    return 0;
  }
  if (p.change & kCReset) {
    // User space may answer an item that a disconnect has overtaken.
    if (!(port->status & kReset)) return fail(EINVAL, "");
    port->status &= static_cast<std::uint16_t>(~kReset);
    if (p.status & kEnable) {
      port->status |= kEnable;
      // The port item reporting the finished reset is queued ahead of the first control URB, so
      // user space learns that the port is enabled before it gets traffic for it.
      port->change = kCReset;
      port->address = 0;
      queuePort(index);
      // A repeated reset goes through the whole sequence again from the first descriptor read.
      port->step = 0;
      enumerationStep(index);
    } else {
      port->change = kCReset | kCEnable;
      queuePort(index);
      failEnumeration(*port, "reset completed without enable");
    }
    return 0;
  }
  if (p.change & kCSuspend) {
    // A suspend change answers a resume begun by resume(); with no resume pending it is refused.
    // The flag and the suspend bit are cleared together and the count goes up.
    if (!(port->flags & kFlagResuming)) return fail(EINVAL, "");
    port->flags &= static_cast<std::uint8_t>(~kFlagResuming);
    port->status &= static_cast<std::uint16_t>(~kSuspend);
    ++port->resumed;
    return 0;
  }
  if (p.change & kCEnable) {
    port->status &= static_cast<std::uint16_t>(~kEnable);
    return 0;
  }
  if (p.change & kCOvercurrent) {
    port->status = (p.status & kOvercurrent) ? (port->status | kOvercurrent)
                                             : (port->status & static_cast<std::uint16_t>(~kOvercurrent));
    return 0;
  }
  return fail(EINVAL, "port state without a change");
}

void StandInController::nextResetIfIdle() {
  // Ports that disconnected while waiting are skipped. startReset sets resettingPort_, which ends
  // the loop after one reset has begun.
  while (resettingPort_ == 0 && !waitingResets_.empty()) {
    const int index = waitingResets_.front();
    waitingResets_.pop_front();
    Port* port = portAt(index);
    if (port == nullptr || !port->connected) continue;
    startReset(index);
  }
}

void StandInController::startReset(int index) {
  Port& port = ports_[index - 1];
  resettingPort_ = index;
  // A port under reset is not enabled; the enable bit returns only when user space reports the
  // reset as complete.
  port.status = static_cast<std::uint16_t>((port.status | kReset) & ~kEnable);
  port.address = 0;
  port.enumeration = Enumeration::kRunning;
  queuePort(index);
}

void StandInController::failEnumeration(Port& port, const std::string& why) {
  port.enumeration = Enumeration::kFailed;
  port.error = why;
  // The port number is worked out from the element's position, so the reference must point into
  // ports_: the third element gives index 3.
  const int index = static_cast<int>(&port - ports_.data()) + 1;
  // Gives up the reset turn, so that a device failing at address 0 does not hold back the ports
  // waiting behind it.
  if (resettingPort_ == index) {
    resettingPort_ = 0;
    nextResetIfIdle();
  }
  changed_.notify_all();
}

// Enumeration as the hub driver runs it, one control URB per step.
void StandInController::enumerationStep(int index) {
  Port& port = ports_[index - 1];
  // Builds a control URB on the port's bus and queues it marked with the port index, by which
  // complete() recognises it as the hub's own.
  const auto control = [&](std::uint8_t devadr, std::uint8_t requestType, std::uint8_t request,
                           std::uint16_t value, std::uint16_t length) {
    UrbRequest r;
    r.busnum = port.bus;
    r.devadr = devadr;
    r.epadr = requestType & 0x80;
    r.type = 2;
    r.bmRequestType = requestType;
    r.bRequest = request;
    r.wValue = value;
    r.wLength = length;
    r.in_length = (requestType & 0x80) ? length : 0;
    queueUrb(std::move(r), index);
  };
  switch (port.step) {
    case 0:  // first look at the device descriptor, at the default address
      return control(0, 0x80, 6, 0x0100, 64);
    // The address is only offered here; the port takes it over once the request has succeeded.
    case 1:
      return control(0, 0x00, 5, nextAddress_, 0);
    case 2:
      return control(port.address, 0x80, 6, 0x0100, 18);
    // The 9-byte header is read first because it holds the total length, which step 4 then asks
    // for in full.
    case 3:
      return control(port.address, 0x80, 6, 0x0200, 9);
    case 4:
      return control(port.address, 0x80, 6, 0x0200, port.totalLength);
    case 5:
      return control(port.address, 0x00, 9, port.configuration, 0);
    default:
      // Reached as step 6, after the set-configuration request has succeeded.
      port.enumeration = Enumeration::kDone;
      ++port.enumerations;
      changed_.notify_all();
  }
}

void StandInController::enumerationDone(Urb& urb) {
  Port* port = portAt(urb.enumeratingPort);
  // A completion arriving after the enumeration has failed, or after the port is gone, is ignored
  // and queues no further step.
  if (port == nullptr || port->enumeration != Enumeration::kRunning) return;
  const UrbResult& res = *urb.result;
  if (res.status != 0) {
    failEnumeration(*port, "step " + std::to_string(port->step) + " status " +
                               std::to_string(res.status));
    return;
  }
  const auto& in = res.in;
  switch (port->step) {
    case 0:
      // 64 bytes were asked for, but a shorter answer will do as long as it reaches byte 7, the
      // packet size of endpoint 0.
      if (in.size() < 8 || in[1] != 1) return failEnumeration(*port, "bad device descriptor");
      port->maxPacket0 = in[7];
      break;
    case 1:
      port->address = urb.req.wValue & 0x7F;
      ++nextAddress_;
      // Addresses run from 1 to 127 and then start over, as 0 is the default address: after 127
      // the next device gets 1. Addresses still in use are not looked up.
      if (nextAddress_ > 127) nextAddress_ = 1;
      // The device has left address 0, so the next waiting port may be reset while this one goes
      // on enumerating.
      resettingPort_ = 0;
      nextResetIfIdle();
      break;
    case 2:
      if (in.size() != 18 || in[0] != 18 || in[1] != 1)
        return failEnumeration(*port, "bad device descriptor");
      break;
    case 3:
      if (in.size() != 9 || in[1] != 2) return failEnumeration(*port, "bad configuration descriptor");
      // The length is little-endian: bytes 0x09 and 0x01 give 0x0109, which is 265.
      port->totalLength = static_cast<std::uint16_t>(in[2] | (in[3] << 8));
      if (port->totalLength < 9) return failEnumeration(*port, "bad configuration length");
      break;
    case 4:
      // The size must match exactly. With the minimum of 9 checked in step 3, this also guarantees
      // that in[5] exists.
      if (in.size() != port->totalLength) return failEnumeration(*port, "short configuration");
      port->configuration = in[5];
      break;
    default:
      break;
  }
  // The next request is queued from within the completion of the last one, so at most one step is
  // under way per sequence.
  ++port->step;
  enumerationStep(urb.enumeratingPort);
}

// Map nodes are reused to save allocations. A node can only be obtained by extracting it from a
// map, hence the one-element map when no spare is left. The caller holds the mutex, and the node
// may still hold an old URB's contents, which queueNode resets.
StandInController::UrbMap::node_type StandInController::takeNode() {
  if (!spareNodes_.empty()) {
    UrbMap::node_type node = std::move(spareNodes_.back());
    spareNodes_.pop_back();
    return node;
  }
  UrbMap one;
  one.emplace(0, Urb{});
  return one.extract(one.begin());
}

std::uint64_t StandInController::queueUrb(UrbRequest req, int enumeratingPort) {
  UrbMap::node_type node = takeNode();
  node.mapped().req = std::move(req);
  return queueNode(std::move(node), enumeratingPort);
}

std::uint64_t StandInController::queueNode(UrbMap::node_type node, int enumeratingPort) {
  Urb& urb = node.mapped();
  {
    // All but the request as a new URB has it.
    UrbRequest kept = std::move(urb.req);
    urb = Urb{};
    urb.req = std::move(kept);
  }
  const UrbRequest& req = urb.req;
  urb.handle = nextHandle_;
  // Each URB gets a handle of its own, even when its node is reused: the first is
  // 0xffff888012340000, the second 0xffff888012340140.
  nextHandle_ += 0x140;
  urb.enumeratingPort = enumeratingPort;
  UrbDescription& d = urb.desc;
  d.bmRequestType = req.bmRequestType;
  d.bRequest = req.bRequest;
  d.wValue = req.wValue;
  d.wIndex = req.wIndex;
  d.wLength = req.wLength;
  // An IN URB states how much it can receive, while an OUT URB's length is the size of its data.
  std::int64_t length = isIn(req) ? req.in_length : static_cast<std::int64_t>(req.out.size());
  if (req.type == 0) {
    // For type 0, isochronous, the length is the sum of the packet slots in either direction:
    // three packets of 1024 give 3072.
    length = 0;
    for (std::uint32_t l : req.iso_lengths) length += l;
  }
  d.buffer_length = static_cast<std::int32_t>(length);
  d.interval = req.interval;
  d.packet_count = static_cast<std::int32_t>(req.iso_lengths.size());
  d.flags = req.flags;
  d.busnum = req.busnum;
  d.devadr = req.devadr;
  d.epadr = req.epadr;
  d.type = req.type;
  WorkItem item;
  item.kind = kWorkUrb;
  item.handle = urb.handle;
  item.urb = d;
  // The key can be changed only while the node is outside the map, so it is set before the
  // insertion.
  node.key() = urb.handle;
  urbs_.insert(std::move(node));
  queue(item);
  return item.handle;
}

// The bytes are copied with the lock released, as a kernel copies to user
// space without holding its controller's lock: submissions and give-backs of
// other URBs go on meanwhile. The URB's OUT data are held aside for the copy,
// so nothing that happens to the URB then can free them under it.
int StandInController::fetchData(std::span<std::uint8_t> record,
                                 std::unique_lock<std::mutex>& lock) {
  DataRequest d;
  read(record, Width::k64, d);
  auto it = urbs_.find(d.handle);
  if (it == urbs_.end()) return fail(EINVAL, "data fetch for unknown handle " + hex(d.handle));
  Urb& urb = it->second;
  // A one-shot switch for tests: the next fetch of a delivered URB finds it dropped, as if the
  // kernel had let go of it just before.
  if (dropNextFetch_ && urb.state == Urb::State::kDelivered) {
    dropNextFetch_ = false;
    urb.state = Urb::State::kDropped;
  }
  // No violation is recorded, since user space cannot know of the drop or cancel before it asks.
  if (urb.state == Urb::State::kDropped || urb.unlinked) return fail(ECANCELED, "");
  if (urb.state != Urb::State::kDelivered)
    return fail(EINVAL, "data fetch for a URB not in user space " + hex(d.handle));
  if (urb.fetching) return fail(EBUSY, "data fetch while another runs " + hex(d.handle));
  const bool iso = urb.req.type == 0;
  const bool in = isIn(urb.req);
  if (!iso && in) violations_.push_back("data fetch for an IN URB " + hex(d.handle));
  std::size_t copy = 0;
  if (d.buffer != 0) {
    // The caller must repeat the length from the work item exactly; a larger buffer is refused as
    // well.
    if (d.buffer_length != urb.desc.buffer_length)
      return fail(EINVAL, "data fetch with buffer_length " + std::to_string(d.buffer_length));
    // Isochronous OUT data may be shorter than the sum of its slots, so no more than is present
    // gets copied.
    if (!in) copy = iso ? std::min<std::size_t>(urb.req.out.size(),
                                                static_cast<std::size_t>(d.buffer_length))
                        : urb.req.out.size();
  } else if (urb.desc.buffer_length > 0 && !in) {
    return fail(EINVAL, "data fetch without a buffer for OUT data");
  }
  if (urb.desc.packet_count > 0) {
    if (d.packet_count != urb.desc.packet_count || d.iso_packets == 0)
      return fail(EINVAL, "data fetch with packet_count " + std::to_string(d.packet_count));
    auto* entries = reinterpret_cast<std::uint8_t*>(d.iso_packets);
    // Offsets are running sums of the slot lengths: slots of 1024, 1024 and 512 start at 0, 1024
    // and 2048.
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < urb.req.iso_lengths.size(); ++i) {
      write(IsoRequestEntry{offset, urb.req.iso_lengths[i]},
            std::span<std::uint8_t, kIsoEntrySize>(entries + i * kIsoEntrySize, kIsoEntrySize));
      offset += urb.req.iso_lengths[i];
    }
  }
  if (copy > 0) {
    std::vector<std::uint8_t> out = std::move(urb.req.out);
    urb.fetching = true;
    lock.unlock();
    std::memcpy(reinterpret_cast<void*>(d.buffer), out.data(), copy);
    lock.lock();
    // Looked up again because the URB may have been completed and released while the lock was
    // free, which would leave the old iterator invalid.
    it = urbs_.find(d.handle);
    if (it == urbs_.end()) return 0;
    it->second.req.out = std::move(out);
    it->second.fetching = false;
  }
  it->second.dataFetched = true;
  return 0;
}

// IN bytes are copied out with the lock released, as in a data fetch; the
// URB is marked meanwhile, so a second give-back of it is still refused.
int StandInController::giveBack(std::span<std::uint8_t> record,
                                std::unique_lock<std::mutex>& lock) {
  GiveBack g;
  read(record, Width::k64, g);
  // Stored before the checks, so a refused give-back can be inspected too.
  lastGiveBack_ = g;
  auto it = urbs_.find(g.handle);
  if (it == urbs_.end()) return fail(EINVAL, "give-back of unknown handle " + hex(g.handle));
  Urb* urb = &it->second;
  if (urb->state == Urb::State::kDropped) return fail(ECANCELED, "");
  if (urb->state == Urb::State::kCompleted || urb->givingBack)
    return fail(EINVAL, "give-back of a handle given back already " + hex(g.handle));
  if (urb->state != Urb::State::kDelivered)
    return fail(EINVAL, "give-back of a URB not in user space " + hex(g.handle));
  const bool in = isIn(urb->req);
  // This range check has to come before the copy below, which reads buffer_actual bytes from the
  // caller's buffer.
  if (g.buffer_actual < 0 || g.buffer_actual > urb->desc.buffer_length)
    return fail(EINVAL, "give-back of " + std::to_string(g.buffer_actual) + " bytes for a buffer of " +
                            std::to_string(urb->desc.buffer_length));
  // Recorded, but the give-back still goes through. A failed URB is exempt, as it may end before
  // its data was wanted.
  if (g.status == 0 && !in && urb->desc.buffer_length > 0 && !urb->dataFetched)
    violations_.push_back("OUT URB completed without its data fetched " + hex(g.handle));
  UrbResult result;
  result.status = g.status;
  result.actual = g.buffer_actual;
  result.error_count = g.error_count;
  const bool iso = urb->req.type == 0;
  if (in && g.buffer_actual > 0 && !iso && g.buffer == 0)
    return fail(EFAULT, "IN give-back without a buffer");
  if (in && g.buffer != 0 && g.buffer_actual > 0) {
    // A spare buffer brings its capacity along, so a transfer of similar size needs no new
    // allocation.
    if (!spareIn_.empty()) {
      result.in = std::move(spareIn_.back());
      spareIn_.pop_back();
    }
    urb->givingBack = true;
    lock.unlock();
    const auto* src = reinterpret_cast<const std::uint8_t*>(g.buffer);
    result.in.assign(src, src + g.buffer_actual);
    lock.lock();
    // The pointer from before the copy may be stale by now, so the URB is found again by handle.
    it = urbs_.find(g.handle);
    if (it == urbs_.end()) return fail(EINVAL, "give-back of unknown handle " + hex(g.handle));
    urb = &it->second;
    urb->givingBack = false;
    // Dropped by the kernel while the bytes were copied.
    if (urb->state == Urb::State::kDropped) return fail(ECANCELED, "");
  }
  if (urb->desc.packet_count > 0) {
    if (g.packet_count != urb->desc.packet_count || g.iso_packets == 0)
      return fail(EINVAL, "give-back with packet_count " + std::to_string(g.packet_count) +
                              " for " + std::to_string(urb->desc.packet_count));
    const auto* entries = reinterpret_cast<const std::uint8_t*>(g.iso_packets);
    for (int i = 0; i < g.packet_count; ++i) {
      const IsoResultEntry e = readIsoResult(std::span<const std::uint8_t, kIsoEntrySize>(
          entries + static_cast<std::size_t>(i) * kIsoEntrySize, kIsoEntrySize));
      // The index stays in range because packet_count was taken from the size of iso_lengths and
      // has just been compared with the caller's count.
      if (e.actual_length > urb->req.iso_lengths[static_cast<std::size_t>(i)])
        return fail(EINVAL, "packet " + std::to_string(i) + " longer than its slot");
      result.iso.push_back(e);
    }
  } else if (g.packet_count != 0) {
    return fail(EINVAL, "give-back with packets for a URB without");
  }
  complete(*urb, std::move(result));
  return 0;
}

void StandInController::complete(Urb& urb, UrbResult result) {
  urb.state = Urb::State::kCompleted;
  urb.result = std::move(result);
  // Only its awaiter watches a result; the observers' states (ports,
  // enumeration) wake them where they change.
  wakeAwaiter(urb.handle);
  if (urb.enumeratingPort == 0) return;
  // Copied first, as the URB is looked up by handle again after enumerationDone has queued further
  // work.
  const std::uint64_t handle = urb.handle;
  enumerationDone(urb);
  // Nobody awaits the hub's own URBs: done with, each is handed back at once.
  if (auto it = urbs_.find(handle); it != urbs_.end()) release(it);
}

void StandInController::release(UrbMap::iterator it) {
  // Extracting keeps the node and its buffers alive for takeNode; past kSpares it is freed here.
  UrbMap::node_type node = urbs_.extract(it);
  if (spareNodes_.size() < kSpares) spareNodes_.push_back(std::move(node));
}

std::uint64_t StandInController::submit(const UrbRequest& urb) {
  UrbMap::node_type node;
  {
    std::lock_guard lock(mutex_);
    // The mutex is taken just long enough to get a node, then again to queue it once the copy is
    // done.
    node = takeNode();
  }
  // The request (its OUT data) is copied before the lock is taken, as a
  // kernel copies a URB's data in without holding its controller's lock,
  // into the storage of a URB handed over before when there is one.
  node.mapped().req = urb;
  Deferred deferred(this);
  std::unique_lock lock(mutex_);
  const std::uint64_t handle = queueNode(std::move(node), 0);
  lock.unlock();
  deferred.deliver();
  return handle;
}

// What happens depends on how far the URB got. While queued it is withdrawn and completes at once
// with -104; once delivered, user space gets a cancel item and its give-back ends the URB. An
// unknown or finished handle is ignored.
void StandInController::cancel(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto it = urbs_.find(handle);
  if (it == urbs_.end()) return;
  Urb& urb = it->second;
  if (urb.state == Urb::State::kQueued) {
    // The work item goes too, or user space would later fetch a handle that is already finished.
    std::erase_if(work_, [&](const WorkItem& w) { return w.kind == kWorkUrb && w.handle == handle; });
    updateReadiness();
    UrbResult r;
    r.status = kEconnreset;
    complete(urb, r);
    return;
  }
  // A second cancel of the same URB queues no second item.
  if (urb.state != Urb::State::kDelivered || urb.unlinked) return;
  urb.unlinked = true;
  WorkItem item;
  item.kind = kWorkCancel;
  item.handle = handle;
  queue(item);
}

// Drops the URB without telling user space, which finds out through ECANCELED at its next data
// fetch or give-back. A completed URB keeps its result.
void StandInController::drop(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto it = urbs_.find(handle);
  if (it != urbs_.end() && it->second.state != Urb::State::kCompleted)
    it->second.state = Urb::State::kDropped;
}

void StandInController::dropNextDataFetch() {
  std::lock_guard lock(mutex_);
  dropNextFetch_ = true;
}

// Queues the port item just as given and leaves the controller's own port state unchanged.
void StandInController::reportPort(const PortStatus& port) {
  std::lock_guard lock(mutex_);
  WorkItem item;
  item.kind = kWorkPort;
  item.port = port;
  queue(item);
}

void StandInController::injectWork(const WorkItem& item) {
  std::lock_guard lock(mutex_);
  queue(item);
}

void StandInController::suspend(int index) {
  std::lock_guard lock(mutex_);
  if (Port* p = portAt(index)) {
    p->status |= kSuspend;
    p->change = kCSuspend;
    queuePort(index);
  }
}

void StandInController::resume(int index) {
  std::lock_guard lock(mutex_);
  if (Port* p = portAt(index)) {
    // Stays set until user space answers with a suspend change, which portState accepts only while
    // this flag is there.
    p->flags |= kFlagResuming;
    queuePort(index);
  }
}

// Waits its turn behind other resets and then enumerates anew. The completed count goes on from
// before, so waiting for a count of 2 covers the first enumeration and this one.
void StandInController::resetAgain(int index) {
  std::lock_guard lock(mutex_);
  Port* p = portAt(index);
  if (p == nullptr || !p->connected) return;
  waitingResets_.push_back(index);
  nextResetIfIdle();
}

// Called by close with the mutex held. Completed URBs keep their results for await, and the
// violations, the request log and the handle counter carry over to the next open.
void StandInController::clearState() {
  registration_.reset();
  ports_.clear();
  work_.clear();
  readable_ = false;
  resettingPort_ = 0;
  waitingResets_.clear();
  for (auto& [handle, urb] : urbs_)
    if (urb.state != Urb::State::kCompleted) urb.state = Urb::State::kDropped;
}

std::optional<UrbResult> StandInController::await(std::uint64_t handle,
                                                  std::chrono::milliseconds timeout) {
  // One condition per thread, kept for its later awaits.
  thread_local const auto own = std::make_shared<std::condition_variable>();
  std::unique_lock lock(mutex_);
  // Registered under the mutex that complete() runs under, so a completion cannot slip in between
  // the first check and the wait. A result already present is returned without waiting.
  awaiters_.push_back({handle, own});
  std::optional<UrbResult> result;
  own->wait_for(lock, timeout, [&] {
    auto it = urbs_.find(handle);
    if (it == urbs_.end() || !it->second.result) return false;
    // The result is moved out and the URB released, so it can be awaited once; a second await of
    // the handle runs into its timeout.
    result = std::move(it->second.result);
    // Handed over: a completed URB is kept no longer than its result is
    // wanted; its node serves a later one.
    release(it);
    return true;
  });
  // Both fields are compared, because another thread may be awaiting the same handle.
  std::erase_if(awaiters_, [&](const Awaiter& a) { return a.handle == handle && a.wake == own; });
  return result;
}

void StandInController::recycle(UrbResult&& result) {
  std::lock_guard lock(mutex_);
  if (result.in.capacity() == 0 || spareIn_.size() >= kSpares) return;
  // Clearing keeps the capacity, which is what giveBack reuses.
  result.in.clear();
  spareIn_.push_back(std::move(result.in));
}

bool StandInController::waitEnumeration(int port, Enumeration state,
                                        std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Port* p = portAt(port);
    // Tests for this very state, so a passing one such as kRunning can be missed if it ends before
    // the waiter looks.
    return p != nullptr && p->enumeration == state;
  });
}

bool StandInController::waitEnumerations(int port, int count,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    const Port* p = portAt(port);
    // A port whose device has left holds no enumerated device, whatever it
    // went through before.
    return p != nullptr && p->connected && p->enumerations >= count &&
           p->enumeration == Enumeration::kDone;
  });
}

bool StandInController::waitPortRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return portRequests_.total() >= count; });
}

// Applies to every open until set back to 0.
void StandInController::failOpen(int error) {
  std::lock_guard lock(mutex_);
  openError_ = error;
}

void StandInController::refuseRegistration(int error) {
  std::lock_guard lock(mutex_);
  registrationError_ = error;
}

void StandInController::refusePortState(int error) {
  std::lock_guard lock(mutex_);
  portStateError_ = error;
}

// Read when a controller registers and again when a device connects, so set them before
// registering to keep both in step.
void StandInController::setBuses(int busnum, int busnum2, const std::string& busId) {
  std::lock_guard lock(mutex_);
  busnum_ = busnum;
  busnum2_ = busnum2;
  busId_ = busId;
}

// Used by the next set-address request: with 127 the next device gets 127 and the one after it
// gets 1.
void StandInController::setNextAddress(std::uint8_t address) {
  std::lock_guard lock(mutex_);
  nextAddress_ = address;
}

Enumeration StandInController::enumeration(int port) const {
  std::lock_guard lock(mutex_);
  const Port* p = portAt(port);
  return p ? p->enumeration : Enumeration::kNone;
}

std::string StandInController::enumerationError(int port) const {
  std::lock_guard lock(mutex_);
  const Port* p = portAt(port);
  return p ? p->error : std::string();
}

std::uint8_t StandInController::address(int port) const {
  std::lock_guard lock(mutex_);
  const Port* p = portAt(port);
  return p ? p->address : 0;
}

std::uint16_t StandInController::bus(int port) const {
  std::lock_guard lock(mutex_);
  const Port* p = portAt(port);
  return p ? p->bus : 0;
}

// The change field reads 0 after an event, because queuePort has already moved its bits into the
// work item.
PortStatus StandInController::portState(int port) const {
  std::lock_guard lock(mutex_);
  const Port* p = portAt(port);
  if (p == nullptr) return {};
  return {p->status, p->change, static_cast<std::uint8_t>(port), p->flags};
}

int StandInController::resumed(int port) const {
  std::lock_guard lock(mutex_);
  const Port* p = portAt(port);
  return p ? p->resumed : 0;
}

std::optional<Registration> StandInController::registration() const {
  std::lock_guard lock(mutex_);
  return registration_;
}

std::vector<PortStatus> StandInController::portRequests() const {
  std::lock_guard lock(mutex_);
  return portRequests_.latest();
}

std::size_t StandInController::portRequestCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(portRequests_.total());
}

std::vector<PortStatus> StandInController::portRequestsSince(std::size_t count) const {
  std::lock_guard lock(mutex_);
  return portRequests_.since(count);
}

std::optional<GiveBack> StandInController::lastGiveBack() const {
  std::lock_guard lock(mutex_);
  return lastGiveBack_;
}

std::vector<std::string> StandInController::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Leaves an empty list behind, so a later check sees only what was recorded since.
std::vector<std::string> StandInController::takeViolations() {
  std::lock_guard lock(mutex_);
  return std::exchange(violations_, {});
}

int StandInController::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

bool StandInController::isOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

std::size_t StandInController::pendingWork() const {
  std::lock_guard lock(mutex_);
  return work_.size();
}

// Counts the URBs queued, delivered or dropped as well as those completed but not yet awaited.
std::size_t StandInController::urbsHeld() const {
  std::lock_guard lock(mutex_);
  return urbs_.size();
}

}  // namespace corvane::testing
