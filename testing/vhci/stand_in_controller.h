#pragma once

// A stand-in for the virtual host controller's kernel driver and the
// kernel's hub driver above it, behind the controller-device seam.
//
// It speaks the 64-bit records (see README.md), enumerates every device that
// user space connects (reset, GET_DESCRIPTOR at address 0, SET_ADDRESS,
// descriptors, SET_CONFIGURATION) and lets a test submit URBs, cancel them
// and await their completion. It checks what a kernel would check and
// records every breach of the protocol as a violation, refusing the request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/bounded_history.h"
#include "usb/engine/vhci/controller_device.h"
#include "usb/engine/vhci/vhci_records.h"

namespace corvane::testing {

// A URB as the kernel's USB core would submit it.
struct UrbRequest {
  std::uint16_t busnum = 0;
  std::uint8_t devadr = 0;
  std::uint8_t epadr = 0;
  std::uint8_t type = 2;  // 0 isochronous, 1 interrupt, 2 control, 3 bulk
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
  std::vector<std::uint8_t> out;           // OUT data
  std::int32_t in_length = 0;              // IN buffer size
  std::vector<std::uint32_t> iso_lengths;  // isochronous packets, laid out back to back
  std::int32_t interval = 0;
  std::uint16_t flags = 0;
};

// What user space gave back (status in negative errno form).
struct UrbResult {
  std::int32_t status = 0;
  std::int32_t actual = 0;
  std::vector<std::uint8_t> in;  // the IN bytes copied back
  std::vector<vhci::wire::IsoResultEntry> iso;
  std::int32_t error_count = 0;
};

enum class Enumeration { kNone, kRunning, kDone, kFailed };

class StandInController final : public vhci::ControllerDevice {
 public:
  StandInController();
  ~StandInController() override;
  StandInController(const StandInController&) = delete;
  StandInController& operator=(const StandInController&) = delete;

  int open() override;
  int ioctl(int fd, std::uint32_t request, std::span<std::uint8_t> record) override;
  int waitDescriptor(int fd) override;
  void close(int fd) override;

  // Scripting. An errno of 0 lets the request succeed again.
  void failOpen(int error);
  void refuseRegistration(int error);
  void refusePortState(int error);  // the next port-state request only
  void setBuses(int busnum, int busnum2, const std::string& busId);
  void setNextAddress(std::uint8_t address);  // what the hub's next SET_ADDRESS asks for

  // Kernel-side actions.
  std::uint64_t submit(const UrbRequest& urb);
  // Unlinks a URB: one the user has not fetched yet completes at once with
  // -104; a fetched one gets a cancel item and awaits its give-back.
  void cancel(std::uint64_t handle);
  // The kernel forgets the URB: its data fetch and give-back see ECANCELED.
  void drop(std::uint64_t handle);
  // The next URB whose data are fetched is dropped just before.
  void dropNextDataFetch();
  // A port-status work item as the hub driver would report it.
  void reportPort(const vhci::wire::PortStatus& port);
  // Any work item as it is, malformed ones included.
  void injectWork(const vhci::wire::WorkItem& item);
  void suspend(int port);
  void resume(int port);
  void resetAgain(int port);

  // Observation. Waits return false on time-out.
  // The URB's result, once; the URB is forgotten when it is handed over.
  std::optional<UrbResult> await(std::uint64_t handle, std::chrono::milliseconds timeout);
  // Hands a result's IN storage back: later give-backs copy into it, as a
  // program reuses its transfer buffers, instead of into fresh memory.
  void recycle(UrbResult&& result);
  bool waitEnumeration(int port, Enumeration state, std::chrono::milliseconds timeout);
  // Waits until the port's device has been enumerated `count` times in all;
  // a re-enumeration can pass through its running state unseen.
  bool waitEnumerations(int port, int count, std::chrono::milliseconds timeout);
  // Waits until `count` port-state requests came in all.
  bool waitPortRequests(std::size_t count, std::chrono::milliseconds timeout);
  Enumeration enumeration(int port) const;
  std::string enumerationError(int port) const;
  std::uint8_t address(int port) const;  // assigned by SET_ADDRESS; 0 before
  std::uint16_t bus(int port) const;     // the root hub the port's device is on
  vhci::wire::PortStatus portState(int port) const;
  int resumed(int port) const;
  std::optional<vhci::wire::Registration> registration() const;
  // The latest kKeptPortRequests port-state requests, in order; how many
  // came in all; those of them after the first `count` that are still kept.
  static constexpr std::size_t kKeptPortRequests = 256;
  std::vector<vhci::wire::PortStatus> portRequests() const;
  std::size_t portRequestCount() const;
  std::vector<vhci::wire::PortStatus> portRequestsSince(std::size_t count) const;
  std::optional<vhci::wire::GiveBack> lastGiveBack() const;
  std::vector<std::string> violations() const;
  // Returns the violations recorded so far and forgets them.
  std::vector<std::string> takeViolations();
  int opens() const;
  bool isOpen() const;
  std::size_t pendingWork() const;
  // URBs held: the tests' until awaited, the hub's own until done with.
  std::size_t urbsHeld() const;

 private:
  struct Urb;
  struct Port;
  using UrbMap = std::map<std::uint64_t, Urb>;

  int dispatch(int fd, std::uint32_t request, std::span<std::uint8_t> record,
               std::unique_lock<std::mutex>& lock);
  int fetchWork(std::unique_lock<std::mutex>& lock, std::span<std::uint8_t> record);
  // Wake-ups raised under mutex_. On the paths every URB takes (submission
  // and the controller's ioctls) they are held back until the mutex is
  // released, so the woken thread does not at once block on it again.
  struct Deferred;
  void wakeWorker();
  void wakeObservers();
  void wakeAwaiter(std::uint64_t handle);
  int portState(std::span<std::uint8_t> record);
  int fetchData(std::span<std::uint8_t> record, std::unique_lock<std::mutex>& lock);
  int giveBack(std::span<std::uint8_t> record, std::unique_lock<std::mutex>& lock);
  int registerController(std::span<std::uint8_t> record);
  int fail(int error, const std::string& violation);
  std::uint64_t queueUrb(UrbRequest req, int enumeratingPort);
  // A URB's node with its request in place, queued under a new handle.
  std::uint64_t queueNode(UrbMap::node_type node, int enumeratingPort);
  UrbMap::node_type takeNode();
  void queue(const vhci::wire::WorkItem& item);
  void queuePort(int index);
  void updateReadiness();
  void startReset(int index);
  void nextResetIfIdle();
  void enumerationStep(int index);
  void enumerationDone(Urb& urb);
  void failEnumeration(Port& port, const std::string& why);
  void complete(Urb& urb, UrbResult result);
  // Forgets a URB; its node (with its storage) serves a later one.
  void release(UrbMap::iterator it);
  void clearState();
  Port* portAt(int index);
  const Port* portAt(int index) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;    // observers: ports, enumeration
  std::condition_variable workReady_;  // the thread fetching work
  // The threads awaiting a URB, each on a condition of its own: a completion
  // wakes only the thread that awaits that URB, as a kernel wakes only the
  // URB's own submitter, not every thread with a URB in flight.
  struct Awaiter {
    std::uint64_t handle;
    std::shared_ptr<std::condition_variable> wake;
  };
  std::vector<Awaiter> awaiters_;
  int fd_ = -1;
  int opens_ = 0;
  int openError_ = 0;
  int registrationError_ = 0;
  int portStateError_ = 0;
  bool dropNextFetch_ = false;
  int busnum_ = 3;
  int busnum2_ = 4;
  std::string busId_ = "tilousb_vhci_hcd.0";
  std::uint8_t nextAddress_ = 1;
  std::optional<vhci::wire::Registration> registration_;
  std::vector<Port> ports_;
  int resettingPort_ = 0;  // the hub resets and addresses one port at a time
  std::deque<int> waitingResets_;
  std::deque<vhci::wire::WorkItem> work_;
  bool readable_ = false;
  std::size_t fetchersWaiting_ = 0;  // threads inside fetch work's wait
  UrbMap urbs_;
  // The nodes of URBs handed over, with their request's storage (OUT data
  // among it), and IN storage the test gave back: reused, so a stream of
  // transfers allocates nothing here. Each list is bounded.
  std::vector<UrbMap::node_type> spareNodes_;
  std::vector<std::vector<std::uint8_t>> spareIn_;
  std::uint64_t nextHandle_;
  BoundedHistory<vhci::wire::PortStatus> portRequests_{kKeptPortRequests};
  std::optional<vhci::wire::GiveBack> lastGiveBack_;
  std::vector<std::string> violations_;
};

}  // namespace corvane::testing
