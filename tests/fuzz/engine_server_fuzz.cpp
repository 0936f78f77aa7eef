// Every record the attaching node sends reaches the sharing side's
// dispatcher: whatever its major, minor, IOCTL code, URB or call header,
// the answer must stay inside the record and go back as a whole packet.
// Input: one byte of choices (bit 0 device facts present, bit 1 composite,
// bits 2-4 the Linux speed), then the record as it crosses the link.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tests/usb/engine/server/server_test_support.h"
#include "usb/engine/core/packet.h"
#include "usb/engine/core/wunp.h"

namespace {

// A transport that checks and drops every packet.
class CheckingNet final : public Net {
 public:
  const quenmark::Device& getDevice() const override { return device_; }
  unsigned getDeviceId() const override { return 1; }
  std::string getpeername() const override { return {}; }
  tilo::ECompr compress() override { return tilo::kComprNone; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const tilo::buffer& packet, unsigned*) override {
    const auto header = tilo::is_network_packet(packet);
    if (!header || header->packetType() != tilo::kIrpReply) __builtin_trap();
    if (!tilo::read_network_record(packet.data() + 8, packet.size() - 8)) __builtin_trap();
    return 0;
  }
  int enqueue(const vhci::urb::type&, const Giveback&) override { return -2; }
  bool dequeue(unsigned long long) override { return false; }

 private:
  quenmark::Device device_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CheckingNet net;
  static tilo::testing::RecordingServer server(&net);
  static const bool started = server.startup() == 0;
  (void)started;

  std::shared_ptr<tilo::PnPInfo> facts;
  if (data[0] & 1) {
    facts = tilo::testing::sampleFacts();
    facts->composite = (data[0] & 2) != 0;
    facts->speed = static_cast<usb_device_speed>((data[0] >> 2) & 7);
  }
  server.setPnpInfo(facts);

  auto record = tilo::read_network_record(data + 1, size - 1);
  if (!record) return 0;
  server.wunp_received(record);
  // The unrouted node-information answer reads the same kind of data.
  if (record->MajorFunction == WUNP_common::kMajorDeviceControl) {
    server.get_node_information(record);
  }
  return 0;
}
