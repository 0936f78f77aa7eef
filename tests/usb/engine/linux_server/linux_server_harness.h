/*
 * Tests build URB bytes, wrap them in records and push them through clientEnd; the server's
 * answers come back through a record sink that queues them under a mutex. waitAnswer takes answers
 * off that queue by IRP number, and answersFor counts taken and waiting ones together, so a test
 * can check that a request was answered exactly once. Nothing is served until launch has run, and
 * start adds the PnP start request after it. The sysfs tree and the simulated kernel are filled
 * side by side and have to describe the same devices.
 */
#pragma once

// A shared device served by the sharing side over a loopback link: the
// simulated device below a simulated root hub (sysfs entries and usbfs
// nodes), the server launched on one end, and the test speaking IRP records
// from the other end as the attaching side would.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/engine_net/loopback_net.h"
#include "testing/usb/sysfs_fixture.h"
#include "tests/support/temp_root.h"
#include "tests/usb/engine/select_urb_builder.h"
#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/translator.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/server/server.h"
#include "usb/engine/usbfs/device_probes.h"

namespace corvane::testing::usb {

inline constexpr std::uint32_t kSubmitUrb = 0x220003;
// The last number has to equal the devnum that the fixture constructor gives to 1-2, just as the
// hub's node ends in the devnum of usb1.
inline constexpr const char* kDeviceNode = "/dev/bus/usb/001/004";
inline constexpr const char* kRootHubNode = "/dev/bus/usb/001/001";

using Bytes = std::vector<std::uint8_t>;
using RecordPtr = std::shared_ptr<WUNP_in>;

// A Windows control-request URB (136 bytes, 64-bit layout), any kind.
struct ControlSpec {
  std::uint16_t function = 0;
  std::uint32_t flags = 0;
  std::uint32_t length = 0;  // TransferBufferLength
  std::uint8_t setup[8] = {};
  std::uint32_t timeout = 0;
};

// The header length stays 136 when data follows: four bytes in `after` give a 140-byte vector
// whose first field still reads 136, and that is how a reader finds where the data begins.
inline Bytes controlUrb(const ControlSpec& spec, const Bytes& after = {}) {
  Bytes urb(136, 0);
  tilo::le::put16(urb.data(), 0, 136);
  tilo::le::put16(urb.data(), 2, spec.function);
  tilo::le::put32(urb.data(), 32, spec.flags);
  tilo::le::put32(urb.data(), 36, spec.length);
  tilo::le::put32(urb.data(), 56, spec.timeout);
  // The setup packet fills the last eight bytes of the URB, 128 to 135.
  std::copy(spec.setup, spec.setup + 8, urb.begin() + 128);
  if (!after.empty()) urb.insert(urb.end(), after.begin(), after.end());
  return urb;
}

// Vendor or class URB: Request, Value and Index sit where the setup packet's
// bRequest, wValue and wIndex would.
inline ControlSpec vendorSpec(std::uint16_t function, bool in, std::uint8_t request,
                              std::uint32_t length, std::uint16_t value = 0,
                              std::uint16_t index = 0) {
  ControlSpec s;
  s.function = function;
  s.flags = in ? 1 : 0;
  s.length = length;
  // setup[0] and the wLength bytes 6 and 7 stay zero; the transfer length travels only in the
  // URB's own length field.
  s.setup[1] = request;
  tilo::le::put16(s.setup, 2, value);
  tilo::le::put16(s.setup, 4, index);
  return s;
}

inline ControlSpec descriptorSpec(std::uint16_t function, std::uint8_t type, std::uint8_t index,
                                  std::uint32_t length, std::uint16_t language = 0) {
  ControlSpec s;
  s.function = function;
  s.length = length;
  // Index and type are the low and high byte of a little-endian wValue: type 3 with index 1 reads
  // as 0x0301.
  s.setup[2] = index;
  s.setup[3] = type;
  tilo::le::put16(s.setup, 4, language);
  return s;
}

// The URB length is passed apart from setup.wLength, so the two may differ.
inline ControlSpec rawControlSpec(std::uint16_t function, std::uint32_t flags,
                                  std::uint32_t length, const usb_ctrlrequest& setup) {
  ControlSpec s;
  s.function = function;
  s.flags = flags;
  s.length = length;
  s.setup[0] = setup.bRequestType;
  s.setup[1] = setup.bRequest;
  tilo::le::put16(s.setup, 2, setup.wValue);
  tilo::le::put16(s.setup, 4, setup.wIndex);
  tilo::le::put16(s.setup, 6, setup.wLength);
  return s;
}

// The Windows URB of an answer, read in the 64-bit layout.
struct Answer {
  // Not null in an answer from waitAnswer, which puts an empty record here after a time-out, so
  // status() can always be called on it.
  RecordPtr record;
  Bytes data;
  // An answer too short to hold the field reads as 0, which is also the success value.
  std::uint32_t urbStatus() const { return data.size() >= 8 ? tilo::le::get32(data.data(), 4) : 0; }
  std::uint32_t status() const { return static_cast<std::uint32_t>(record->Status); }
  std::uint32_t transferLength() const {
    return data.size() >= 40 ? tilo::le::get32(data.data(), 36) : 0;
  }
  // The bytes after the URB.
  Bytes transfer() const {
    // The URB's own length field marks where the data starts: 136 in a 140-byte answer yields the
    // last four bytes. A length beyond the end yields nothing.
    const std::size_t length = data.size() >= 2 ? tilo::le::get16(data.data(), 0) : 0;
    return length <= data.size() ? Bytes(data.begin() + static_cast<long>(length), data.end())
                                 : Bytes{};
  }
};

class LinuxServerTest : public UsbfsTest {
 protected:
  LinuxServerTest()
      : sysfs(root.Path()),
        serverEnd(serverOptions()),
        clientEnd(tilo::testing::LoopbackNet::Options{}) {
    tilo::resetDeviceFlags();
    SimOptions hub;
    hub.hub = true;
    addDevice("usb1", 1, hub, {{"product", "Root Hub"}});
    // In sysfs naming 1-2 is port 2 of bus 1, so usb1 is its parent hub; the port status test
    // relies on both.
    addDevice("1-2", 4, device);
    tilo::testing::LoopbackNet::join(serverEnd, clientEnd);
    clientEnd.setRecordSink([this](RecordPtr record) {
      // waitAnswer scans the same list on the test's thread, so the append needs the lock; the
      // wake-up then makes it scan again.
      std::lock_guard<std::mutex> lock(mutex_);
      replies_.push_back(std::move(record));
      arrived_.notify_all();
    });
  }

  ~LinuxServerTest() override {
    // Closing can still produce answers, and the sink needs the mutex and the list, so this has to
    // happen before the members are destroyed. A test may have terminated the server itself, in
    // which case this is the second call.
    if (launched_) serverEnd.terminate();
  }

  static tilo::testing::LoopbackNet::Options serverOptions() {
    tilo::testing::LoopbackNet::Options options;
    options.deviceId = 0x5101;
    options.device = quenmark::Device("", 5000, "1-2");
    return options;
  }

  void addDevice(const std::string& name, int devnum, const SimOptions& options,
                 std::map<std::string, std::string> extra = {}) {
    const SimDevice sim(options);
    // Byte 4 of a configuration descriptor is its interface count; the kernel pads this attribute
    // to two columns, hence the leading space.
    std::map<std::string, std::string> attributes{
        {"manufacturer", "Corvane Test"}, {"product", "Simulated"}, {"serial", "SIM0001"},
        {"speed", "480"}, {"busnum", "1"}, {"devnum", std::to_string(devnum)},
        {"bConfigurationValue", "1"},
        {"bNumInterfaces", " " + std::to_string(sim.configDescriptor()[4])}};
    // Entries in `extra` replace defaults of the same name, as the root hub's product does.
    for (const auto& [key, value] : extra) attributes[key] = value;
    sysfs.addDevice(name, attributes, sim.rawDescriptors());
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    kernel.addDevice(node, options);
  }

  // Launches the server; its startup result.
  int launch() {
    server = tilo::createServer(&serverEnd);
    launched_ = true;
    return serverEnd.launch(server);
  }
  // Needs launch first, as `server` is empty until then; a server of another type throws
  // std::bad_cast.
  tilo::Server& dispatcher() { return dynamic_cast<tilo::Server&>(*server); }

  static RecordPtr record(std::uint32_t irp, std::uint8_t major, const Bytes& data = {}) {
    auto r = std::make_shared<WUNP_in>();
    r->Irp = irp;
    r->MajorFunction = major;
    r->X64 = true;
    r->Data.assign(data.data(), data.size());
    return r;
  }
  // `x64` must match the layout in which the URB bytes were built.
  static RecordPtr urbRecord(std::uint32_t irp, const Bytes& urb, bool x64 = true) {
    auto r = record(irp, WUNP_common::kMajorInternalDeviceControl, urb);
    r->setIoControlCode(kSubmitUrb);
    r->X64 = x64;
    return r;
  }
  static RecordPtr pnpRecord(std::uint32_t irp, std::uint8_t minor) {
    auto r = record(irp, WUNP_common::kMajorPnp);
    r->MinorFunction = minor;
    return r;
  }

  void send(const RecordPtr& request) {
    unsigned plain = 0;
    const tilo::buffer packet = tilo::make_network_packet(plain, *request, tilo::kComprNone, true);
    // A failed assertion leaves only this function, so the test goes on and a following waitAnswer
    // runs into its time-out.
    ASSERT_EQ(clientEnd.send(packet, nullptr), 0);
  }

  // The next answer for this IRP number (bounded so a fault fails, not hangs).
  Answer waitAnswer(std::uint32_t irp) {
    std::unique_lock<std::mutex> lock(mutex_);
    RecordPtr found;
    // The predicate both finds and removes the answer under the lock, and it runs once before any
    // waiting, so an early answer is not missed. Two answers for one IRP come out in order of
    // arrival.
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (auto it = replies_.begin(); it != replies_.end(); ++it) {
        if ((*it)->Irp == irp) {
          found = *it;
          taken_[irp]++;
          replies_.erase(it);
          return true;
        }
      }
      return false;
    });
    Answer answer;
    answer.record = found;
    if (found) answer.data.assign(found->Data.bytes().begin(), found->Data.bytes().end());
    EXPECT_TRUE(found) << "no answer for irp " << irp;
    if (!found) answer.record = std::make_shared<WUNP_in>();
    return answer;
  }

  Answer request(const RecordPtr& r) {
    send(r);
    return waitAnswer(r->Irp);
  }

  // Answers for this IRP number seen so far (taken or waiting).
  int answersFor(std::uint32_t irp) {
    // This is a snapshot: an answer still on its way is not counted, so wait first for something
    // later, such as the answer to a remove request.
    std::lock_guard<std::mutex> lock(mutex_);
    int count = taken_[irp];
    for (const auto& r : replies_) count += r->Irp == irp;
    return count;
  }

  void start() {
    // Takes IRP number 1 for the start request.
    ASSERT_EQ(launch(), 0);
    ASSERT_EQ(request(pnpRecord(1, 0)).status(), tilo::kStatusSuccess);
  }

  // The simulated device's whole configuration selected, the answer's URB
  // (with its handles) returned.
  Answer selectConfiguration(std::uint32_t irp, bool x64 = true) {
    const Bytes config = SimDevice(device).configDescriptor();
    // Interface 0 with three pipes and interface 1 with none, both in alternate setting 0.
    Bytes urb = corvane::testing::SelectConfiguration(
        {{0, 0, {{}, {}, {}}}, {1, 0, {}}}, x64);
    tilo::le::put16(urb.data(), 2, 0);
    urb.insert(urb.end(), config.begin(), config.end());
    return request(urbRecord(irp, urb, x64));
  }

  SimOptions device;
  // Must stay above sysfs, which is constructed from its path.
  TempRoot root;
  SysfsTree sysfs;
  tilo::testing::LoopbackNet serverEnd;
  tilo::testing::LoopbackNet clientEnd;
  std::shared_ptr<NetTranslator> server;

 private:
  // Guards replies_ and taken_.
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordPtr> replies_;
  std::map<std::uint32_t, int> taken_;
  bool launched_ = false;
};

}  // namespace corvane::testing::usb
