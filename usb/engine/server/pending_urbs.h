#pragma once

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "usb/engine/core/urb.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/server/pending_table.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace tilo {

// Requests of the sharing side as asynchronous usbfs URBs: each URB is built
// inside its own record (no copy of the data), the record waits in the
// pending table under its IRP number while the kernel holds the URB, and the
// reaper's completion turns the URB's results into the answer, which is sent
// from the reaper thread.
class PendingUrbs {
 public:
  using Record = std::shared_ptr<WUNP_in>;

  struct Hooks {
    // Sends an answer on the link (never called under the table's lock).
    std::function<void(const Record&)> send;
    // An isochronous OUT URB came back.
    std::function<void()> isochOutCompleted;
  };

  PendingUrbs(USBDeviceProxy& proxy, Hooks hooks);
  // Used instead of Hooks::send, when set, for an answer that is the
  // completed record itself, which nothing reads once it is sent: its data
  // may become the packet. Set before the first submission.
  void setFinalSender(std::function<void(WUNP_in&)> send) { sendFinal_ = std::move(send); }

  // Builds a zeroed usbfs URB in the record whose buffer is the transfer
  // buffer after the Windows URB: `length` data bytes, preceded by an 8-byte
  // setup area (zeroed, returned in `setup`) when `setup` is given; OUT data
  // that arrived at the buffer's start moves up behind it. Null when the
  // record's URB cannot be found again after sizing. `deviceFills`: a bulk
  // or interrupt IN buffer, which the device overwrites and completion cuts
  // to what it wrote, is not zeroed first (a refused submission zeroes it).
  static usbdevfs_urb* prepare(WUNP_in& record, Urb& view, std::uint32_t length, bool outgoing,
                               std::uint32_t packets, usb_ctrlrequest** setup,
                               bool deviceFills = false);

  // Enters the prepared record and submits its URB: nothing while it is on
  // the device, else the answer to send at once.
  Record sendRequest(const Record& record);
  // The proxy's completion callback (reaper thread).
  void complete(usbdevfs_urb* urb);
  // Asks the kernel to discard the URB of a pending record; its answer comes
  // through completion. Safe while the reaper completes the same record.
  void cancelIrp(std::uint32_t irp);
  void cancelUrb(const Record& record, const char* name);
  // Cancels the pending URBs of one endpoint, or all of them for 0xFF.
  int abortEndpoint(std::uint8_t address);
  // After the device file is closed: answers each record the kernel never gave
  // back, once, as cancelled.
  void answerAbandoned();

  PendingTable& table() { return table_; }
  std::uint64_t isochBytesReceived() const { return isochReceived_.load(); }
  std::uint64_t isochBytesSent() const { return isochSent_.load(); }
  void resetIsochCounters();

 private:
  void completeTransfer(const Record& record, usbdevfs_urb* urb);
  void completeIsoch(const Record& record, usbdevfs_urb* urb);
  void answer(const Record& record);

  USBDeviceProxy& proxy_;
  Hooks hooks_;
  std::function<void(WUNP_in&)> sendFinal_;
  PendingTable table_;
  std::atomic<std::uint64_t> isochReceived_{0};
  std::atomic<std::uint64_t> isochSent_{0};
};

// usbfs URB type for a pipe type of the descriptor model; 255 above 3.
std::uint8_t urbTypeOfPipe(std::uint32_t pipeType);

}  // namespace tilo
