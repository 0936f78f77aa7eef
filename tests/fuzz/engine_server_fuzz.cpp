// Every record the attaching node sends reaches the sharing side's
// dispatcher: whatever its major, minor, IOCTL code, URB or call header, the
// answer must stay inside the record and go back as one whole packet. The
// usbfs back end serves the simulated device behind the usbfs seam, so URBs
// reach a device and complete on the reaper thread.
// Input: one byte of choices (bit 0 set: the device facts stay; clear: they
// are gone, as after a failed reopen), then the record as it crosses the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "testing/usb/sim_device.h"
#include "testing/usb/sysfs_fixture.h"
#include "tests/support/temp_root.h"
#include "usb/engine/core/packet.h"
#include "usb/engine/core/translator.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/server/server.h"

namespace {

using namespace corvane::testing::usb;

// A transport that checks and drops every packet; called from the fuzzing
// thread and from the reaper.
class CheckingNet final : public Net {
 public:
  CheckingNet() : device_("", 5000, "1-2") {}
  const quenmark::Device& getDevice() const override { return device_; }
  unsigned getDeviceId() const override { return 1; }
  std::string getpeername() const override { return {}; }
  tilo::ECompr compress() override { return tilo::kComprNone; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const tilo::buffer& packet, unsigned*) override {
    const auto header = tilo::is_network_packet(packet);
    if (!header) __builtin_trap();
    if (header->packetType() == tilo::kIrpReply &&
        !tilo::read_network_record(packet.data() + 8, packet.size() - 8)) {
      __builtin_trap();
    }
    return 0;
  }
  int enqueue(const vhci::urb::type&, const Giveback&) override { return -2; }
  bool dequeue(unsigned long long) override { return false; }

 private:
  quenmark::Device device_;
};

void addDevice(SysfsTree& sysfs, FakeUsbfs& kernel, const std::string& name, int devnum,
               const SimOptions& options, const std::string& product) {
  const SimDevice sim(options);
  sysfs.addDevice(name,
                  {{"manufacturer", "Corvane Test"}, {"product", product}, {"serial", "SIM0001"},
                   {"speed", "480"}, {"busnum", "1"}, {"devnum", std::to_string(devnum)},
                   {"bConfigurationValue", "1"},
                   {"bNumInterfaces", " " + std::to_string(sim.configDescriptor()[4])}},
                  sim.rawDescriptors());
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
  kernel.addDevice(node, options);
}

// The process-wide stage: a private system root with the device's sysfs
// entries, the simulated kernel and host, and the started server.
struct Stage {
  Stage() {
    SysfsTree sysfs(root.Path().string());
    kernel.install();
    SimOptions hub;
    hub.hub = true;
    addDevice(sysfs, kernel, "usb1", 1, hub, "Root Hub");
    addDevice(sysfs, kernel, "1-2", 4, SimOptions{}, "Simulated");
    translator = tilo::createServer(&net);
    server = dynamic_cast<tilo::Server*>(translator.get());
    if (!server || server->startup() != 0) __builtin_trap();
    facts = server->pnpInfo();
  }
  ~Stage() {
    translator->shutdown();
    translator.reset();
  }

  // Below TMPDIR, which scripts/fuzz points at its scratch.
  corvane::testing::TempRoot root;
  FakeHost host;
  FakeUsbfs kernel;
  CheckingNet net;
  std::shared_ptr<NetTranslator> translator;
  tilo::Server* server = nullptr;
  std::shared_ptr<const tilo::PnPInfo> facts;
};

std::shared_ptr<WUNP_in> plugAndPlay(std::uint8_t minor) {
  auto record = std::make_shared<WUNP_in>();
  record->Irp = 0xFFFFFFF0u;
  record->MajorFunction = WUNP_common::kMajorPnp;
  record->MinorFunction = minor;
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Stage stage;
  tilo::Server& server = *stage.server;

  // Each input opens the device with its facts and closes it at the end,
  // so no reaper thread outlives the input and every input starts alike.
  server.setPnpInfo(stage.facts);
  server.wunp_received(plugAndPlay(0x00));  // start
  if (!(data[0] & 1)) server.setPnpInfo(nullptr);

  if (auto record = tilo::read_network_record(data + 1, size - 1)) {
    const std::uint32_t irp = record->Irp;
    server.wunp_received(record);
    if (record->MajorFunction == WUNP_common::kMajorDeviceControl) {
      server.get_node_information(record);
    }
    // Whatever stayed on the device is cancelled, as the attaching side does
    // when its driver gives up.
    auto cancel = std::make_shared<WUNP_in>();
    cancel->Irp = irp;
    cancel->Cancel = 1;
    server.wunp_received(cancel);
  }
  server.wunp_received(plugAndPlay(0x02));  // remove
  return 0;
}
