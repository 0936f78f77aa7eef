/*
 * Builds request records, sends them over an in-process link to a real Server subclass and
 * collects the replies for the test to inspect. pnp(), ioctl() and busCall() all go through
 * request(); ServerLink packs the record, sends it from the peer end, and a sink on that end
 * appends each reply to a list. The server either answers by itself or calls a back-end method of
 * RecordingServer, which notes the call and stamps a status of its own. Replies and recorded calls
 * each have their own mutex, since they can be written while the test thread reads. Requests are
 * meant to be exchanged one at a time, because replies are matched by arrival order and not by
 * irp.
 */
#pragma once

// A sharing-side server with a recording back end, launched on one end of a
// loopback link; the test speaks the attaching side's part on the other end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/engine_net/loopback_net.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/server/server.h"

namespace tilo::testing {

// Answers every back-end operation at once with a status that names it, and
// records the calls.
class RecordingServer : public Server {
 public:
  explicit RecordingServer(Net* net) : Server(net) {}

  // Seeing this status in a reply shows that the request reached the back end instead of being
  // answered by the server itself.
  static constexpr std::int32_t kBackEndStatus = 0x0BAC0000;

  // Returns a copy made under the lock, so a test can go through it while further calls are being
  // appended.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Returns a fixed code and never invokes the Giveback, so a test must not wait for a completion.
  int enqueue(const vhci::urb::type&, const Giveback&) override { return 95; }
  int dequeue(unsigned long long) override { return 1; }
  double getReadTimeout() const override { return 0; }
  int onReadTimeout() override { return 0; }

  Record pnp_mn_query_pnp_device_state(Record r) override { return note("pnp_state", r); }
  Record ioctl_usb_reset_port(Record r) override { return note("reset_port", r); }
  Record ioctl_usb_get_port_status(Record r) override { return note("port_status", r); }
  Record FI_QueryBusTime(Record r) override { return note("bus_time", r); }
  Record FI_QueryBusTimeEx(Record r) override { return note("bus_time_ex", r); }
  Record pnp_mn_start_device(Record r) override { return note("start", r); }
  Record pnp_mn_remove_device(Record r) override { return note("remove", r); }
  Record pnp_mn_cancel_remove_device(Record r) override { return note("cancel_remove", r); }
  Record urb_get_current_frame_number(Record r) override { return note("frame_number", r); }
  // There is no record to stamp here, so the irp goes into the text: cancelling irp 7 is recorded
  // as "cancel 7".
  void do_cancel_irp(std::uint32_t irp) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("cancel " + std::to_string(irp));
  }
  // These three hooks report success but record nothing, so calls() does not show that they ran.
  int do_urb_unconfigure_device(Record) override { return 0; }
  int do_urb_select_configuration(Record, const ConfigurationDescr&) override { return 0; }
  int do_urb_select_interface(Record, const InterfaceDescr&) override { return 0; }
  Record do_urb_get_configuration(Record r, Urb, std::uint32_t) override {
    return note("get_configuration", r);
  }
  Record do_urb_get_interface(Record r, Urb, std::uint32_t, std::uint16_t) override {
    return note("get_interface", r);
  }
  Record do_urb_control_transfer_ex(Record r, Urb, bool, std::uint32_t) override {
    return note("control_transfer", r);
  }
  Record do_urb_bulk_or_interrupt_transfer(Record r, Urb, const EndpointDescr&, std::uint32_t,
                                           bool) override {
    return note("bulk", r);
  }
  Record do_urb_isoch_transfer(Record r, UrbIsochTransfer, const EndpointDescr&, bool) override {
    return note("isoch", r);
  }
  Record do_urb_control_feature_request(Record r, Urb, std::uint8_t, std::uint8_t) override {
    return note("feature", r);
  }
  Record do_urb_control_vendor_or_class_request(Record r, Urb, std::uint8_t, bool) override {
    return note("vendor", r);
  }
  Record do_urb_control_descriptor_request(Record r, Urb, std::uint8_t, std::uint8_t,
                                           std::uint16_t, bool) override {
    return note("descriptor", r);
  }
  Record do_urb_control_get_status_request(Record r, Urb, std::uint8_t, std::uint8_t) override {
    return note("get_status", r);
  }
  Record do_urb_pipe_request(Record r, const EndpointDescr&, EPipeAction) override {
    return note("pipe", r);
  }
  // Reports success with zero bytes transferred and leaves the caller's buffer as it was.
  int do_sync_control_transfer(const usb_ctrlrequest&, void*, int& transferred) override {
    transferred = 0;
    return 0;
  }
  int get_hub_descriptor(UsbHubDescriptor& out) override {
    // On a nonzero hubError the output is left unwritten, so a test can simulate a failed
    // descriptor read.
    if (hubError != 0) return hubError;
    out = hub;
    return 0;
  }

  // Set these before the request that reads them; unlike the call list they are not guarded by the
  // mutex.
  int hubError = 0;
  UsbHubDescriptor hub;

 private:
  // Changes nothing but Status and returns the same record, so whatever else the server had put in
  // it stays visible in the reply. The lock covers only the list.
  Record note(const std::string& call, Record r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    r->Status = kBackEndStatus;
    return r;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Device facts of a high-speed device behind an EHCI root hub.
inline std::shared_ptr<PnPInfo> sampleFacts() {
  // Several tests spell these values out: 0x1D6B appears in a trace line as 7531, and the
  // 20-character controller name as a length of 40 bytes.
  auto info = std::make_shared<PnPInfo>();
  info->descriptor.bLength = 18;
  info->descriptor.bDescriptorType = 1;
  info->descriptor.idVendor = 0x046D;
  info->descriptor.idProduct = 0x0001;
  info->descriptor.bcdDevice = 0x1203;
  info->devClass = 0xFF;
  info->devSubClass = 0x01;
  info->devProtocol = 0x02;
  info->bNumInterfaces = 2;
  info->speed = USB_SPEED_HIGH;
  info->RootHubPortNumber = 3;
  // Traced as the port path "2.1".
  info->HubPortNumber[0] = 2;
  info->HubPortNumber[1] = 1;
  info->product = "Test Gadget";
  info->serial = "SN0042";
  info->root_hub_vid = 0x1D6B;
  info->root_hub_pid = 2;
  info->root_hub_rev = 0x0601;
  info->root_hub_bcdUSB = 0x0200;
  info->root_hub_product = "EHCI Host Controller";
  return info;
}

// The UTF-16LE bytes of an ASCII text (NULs included).
inline std::vector<std::uint8_t> utf16(const std::string& ascii) {
  std::vector<std::uint8_t> out;
  for (const char c : ascii) {
    // "AB" becomes 41 00 42 00. The fixed zero high byte is right only for characters below 0x80.
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

// Copies the bytes, so the result can be kept and compared after the record has been sent.
inline std::vector<std::uint8_t> bytesOf(const WUNP_common& record) {
  const auto span = record.Data.bytes();
  return {span.begin(), span.end()};
}

// A request record as the attaching side sends it.
inline WUNP_common request(std::uint8_t major, std::uint32_t irp,
                           std::vector<std::uint8_t> data = {}, bool x64 = true) {
  WUNP_common r;
  r.Irp = irp;
  r.X64 = x64;
  r.MajorFunction = major;
  r.Data = alloc_buffer_data();
  r.Data.assign(data.data(), data.size());
  return r;
}

// IOCTL code of a function: device type 0x22, method 3, access 0.
inline std::uint32_t ioctlCode(unsigned function, unsigned method = 3, unsigned access = 0) {
  // Function 264 gives 0x220000 | 0x420 | 3 = 0x220423.
  return (0x22u << 16) | (access << 14) | (function << 2) | method;
}

inline WUNP_common ioctl(std::uint8_t major, unsigned function, std::uint32_t irp,
                         std::vector<std::uint8_t> data = {}) {
  WUNP_common r = request(major, irp, std::move(data));
  r.setIoControlCode(ioctlCode(function));
  return r;
}

inline WUNP_common pnp(std::uint8_t minor, std::uint32_t irp, std::vector<std::uint8_t> data = {}) {
  WUNP_common r = request(WUNP_common::kMajorPnp, irp, std::move(data));
  r.MinorFunction = minor;
  return r;
}

// A bus-interface call: the 48-byte header with the index, then `extra`
// bytes; `fill` sets header fields.
inline WUNP_common busCall(unsigned index, std::uint32_t irp, std::size_t extra = 0) {
  // Only the index at offset 0 is written. Callers put other header fields into the Data of the
  // returned record.
  std::vector<std::uint8_t> data(kFuncInterfaceSize + extra);
  le::put32(data.data(), 0, index);
  return request(WUNP_common::kMajorBusInterface, irp, std::move(data));
}

// A URB of `size` bytes in the given layout carrying `function`.
inline std::vector<std::uint8_t> urbBytes(std::uint16_t function, std::size_t size,
                                          std::size_t length = 0) {
  std::vector<std::uint8_t> data(size);
  if (size >= 4) {
    // A nonzero `length` makes the header disagree with the buffer: size 128 with length 200 gives
    // 128 bytes that claim 200. Below 4 bytes no header is written, as it would not fit.
    le::put16(data.data(), 0, static_cast<std::uint16_t>(length ? length : size));
    le::put16(data.data(), 2, function);
  }
  return data;
}

// A server on one end of a loopback link and the attaching side's end.
class ServerLink {
 public:
  // The order matters: the ends are joined, the facts set and the reply sink installed before
  // launch, so the server never runs without them and no early reply is lost. Null facts are
  // allowed and stand for a device whose facts are gone.
  explicit ServerLink(std::shared_ptr<const PnPInfo> facts = sampleFacts())
      : serverEnd_(options(nextId())), peerEnd_(options(nextId())) {
    LoopbackNet::join(serverEnd_, peerEnd_);
    server_ = std::make_shared<RecordingServer>(&serverEnd_);
    server_->setPnpInfo(std::move(facts));
    peerEnd_.setRecordSink([this](std::shared_ptr<WUNP_in> reply) {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.push_back(std::move(reply));
      arrived_.notify_all();
    });
    started_ = serverEnd_.launch(server_);
  }
  // Runs before the members are destroyed. The sink uses the mutex, the condition variable and the
  // reply list, which are declared last and so go first.
  ~ServerLink() { serverEnd_.terminate(); }

  RecordingServer& server() { return *server_; }
  LoopbackNet& serverEnd() { return serverEnd_; }
  int started() const { return started_; }

  // Sends the request and waits for the next reply; null when none came.
  std::shared_ptr<WUNP_in> exchange(const WUNP_common& r) {
    // Counted before sending; otherwise a fast reply would be taken for an old one and the wait
    // would time out.
    const std::size_t before = replyCount();
    send(r);
    return waitReply(before);
  }

  // Sends a request that must get no reply: a request that is always
  // answered follows it, and its reply must be the next one.
  bool sendsNothing(const WUNP_common& r) {
    const std::size_t before = replyCount();
    send(r);
    // An unwanted reply fails the check either way: if it comes before the inner count, the total
    // is one too high; if it comes after, it takes the probe's place and its irp differs.
    const auto probe = exchange(busCall(0, kProbeIrp));
    return probe && probe->Irp == kProbeIrp && replyCount() == before + 1;
  }

  void send(const WUNP_common& r) {
    unsigned uncompressed = 0;
    peerEnd_.send(make_network_packet(uncompressed, r, kComprNone, true), nullptr);
  }

  // Requests given to sendsNothing() must use another irp, or their reply could pass for the
  // probe's.
  static constexpr std::uint32_t kProbeIrp = 0xFEEDu;

 private:
  static unsigned nextId() {
    // Shared by all links in the process, so two links alive at once never use the same id. The
    // first link takes 7101 and 7102.
    static std::atomic<unsigned> id{7100};
    return ++id;
  }
  static LoopbackNet::Options options(unsigned id) {
    LoopbackNet::Options o;
    o.deviceId = id;
    return o;
  }
  std::size_t replyCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.size();
  }
  std::shared_ptr<WUNP_in> waitReply(std::size_t before) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so a reply that is already there returns at once.
    // Five seconds is the limit for a missing one.
    if (!arrived_.wait_for(lock, std::chrono::seconds(5),
                           [&] { return replies_.size() > before; })) {
      return nullptr;
    }
    // Takes the first reply after the count, not the latest, in case several have arrived.
    return replies_[before];
  }

  LoopbackNet serverEnd_;
  LoopbackNet peerEnd_;
  std::shared_ptr<RecordingServer> server_;
  int started_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::shared_ptr<WUNP_in>> replies_;
};

}  // namespace tilo::testing
