// Replies arrive from the peer: whatever they claim, what the attaching side
// gives back to the kernel stays inside each URB's own buffer and packets,
// and the configuration it learns from them stays bounded.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "usb/engine/client/client.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/wunp.h"

namespace {

// Accepts and drops whatever the client sends, so the only replies the client gets are those built
// from the input.
class QuietNet final : public Net {
 public:
  const quenmark::Device& getDevice() const override { return device_; }
  unsigned getDeviceId() const override { return 7; }
  std::string getpeername() const override { return {}; }
  tilo::ECompr compress() override { return tilo::kComprNone; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const tilo::buffer&, unsigned*) override { return 0; }
  int enqueue(const vhci::urb::type&, const Giveback&) override { return 0; }
  bool dequeue(unsigned long long) override { return false; }

 private:
  quenmark::Device device_;
};

// The limits an URB was submitted with, kept apart from the URB that comes back, so that a
// completion is judged by them and not by its own claims.
struct Sent {
  vhci::urb::type urb;
  std::size_t size;
  std::vector<std::uint32_t> packetLengths;
};

vhci::urb::type makeUrb(std::uint64_t handle, vhci::urb::xfer type, std::uint8_t ep,
                        std::size_t size, std::vector<std::uint32_t> packets = {}) {
  vhci::urb::type urb;
  urb.handle = handle;
  urb.transfer = type;
  urb.epadr = ep;
  urb.buffer.resize(size);
  // Packets lie back to back: lengths 64, 64 and 64 get offsets 0, 64 and 128.
  std::uint32_t offset = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Grown first, so that entry i exists when it is written.
    urb.iso_packets.resize((i + 1) * vhci::urb::kIsoPacketSize);
    vhci::urb::set_iso_packet(urb, i, {offset, packets[i], 0, vhci::urb::pending});
    offset += packets[i];
  }
  return urb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QuietNet net;
  auto client = std::make_shared<tilo::Client>(&net);
  const tilo::Crypt crypt = client->createCrypt([](usb_device_speed) {});
  client->startup();
  crypt.GetInitData()();

  std::vector<Sent> sent;
  // Bit 0x80 of the type marks a request that reads from the device: it gets a buffer and a
  // wLength of the given length, while the others carry no data.
  auto control = [](std::uint8_t type, std::uint8_t request, std::uint16_t value,
                    std::uint16_t index, std::uint16_t length) {
    vhci::urb::type urb = makeUrb(0, vhci::urb::ctrl, 0, (type & 0x80) ? length : 0);
    urb.bRequestType = type;
    urb.bRequest = request;
    urb.wValue = value;
    urb.wIndex = index;
    urb.wLength = (type & 0x80) ? length : 0;
    return urb;
  };
  std::vector<vhci::urb::type> urbs = {
      control(0x80, 6, 0x0200, 0, 255),
      control(0x00, 9, 1, 0, 0),
      control(0x01, 11, 1, 0, 0),
      control(0xC0, 1, 0, 0, 64),
      makeUrb(0, vhci::urb::bulk, 0x81, 512),
      makeUrb(0, vhci::urb::bulk, 0x02, 16),
      makeUrb(0, vhci::urb::intr, 0x83, 8),
      makeUrb(0, vhci::urb::isoc, 0x84, 0, {64, 64, 64}),
      makeUrb(0, vhci::urb::isoc, 0x04, 0, {16, 16}),
  };
  std::uint64_t handle = 1;
  for (auto& urb : urbs) {
    // Handles run from 1 to 9 and must differ, because the callback finds an URB's limits by its
    // handle.
    urb.handle = handle++;
    std::vector<std::uint32_t> lengths;
    for (std::size_t i = 0; i < vhci::urb::iso_packet_count(urb); ++i)
      lengths.push_back(vhci::urb::get_iso_packet(urb, i).packet_length);
    // The isochronous URBs were made with empty buffers. Count times first length, 3 * 64 = 192
    // and 2 * 16 = 32, is the full size only while the packets of one URB are equally long.
    if (urb.transfer == vhci::urb::isoc) urb.buffer.resize(lengths.size() * lengths.front());
    // Recorded before enqueue, so that the callback finds the URB even if it runs within that
    // call.
    sent.push_back({urb, urb.buffer.size(), lengths});
    client->enqueue(urb, [&sent](const vhci::urb::type& done) {
      for (const Sent& s : sent) {
        if (s.urb.handle != done.handle) continue;
        if (done.buffer.size() > s.size) __builtin_trap();
        for (std::size_t i = 0; i < s.packetLengths.size(); ++i)
          if (vhci::urb::get_iso_packet(done, i).actual_length > s.packetLengths[i]) __builtin_trap();
      }
    });
  }

  // The input is a run of replies: a two-byte length, then the record. IRP
  // numbers are folded onto those handed out (start sequence and URBs).
  const std::uint32_t given = 4 + static_cast<std::uint32_t>(urbs.size()) + 4;
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = tilo::le::get16(data, at);
    at += 2;
    // A length that claims too much is cut to what is left: with 10 bytes of input and at = 2, a
    // claimed 500 becomes 8.
    if (n > size - at) n = size - at;
    std::shared_ptr<WUNP_in> reply = tilo::read_network_record(data + at, n);
    // Moves on before the null check, so that the bytes of a refused record are not read as
    // further lengths.
    at += n;
    if (!reply) continue;
    // With 9 URBs given is 17, so the result is 1 to 17: 0 becomes 1 and 40 becomes 7.
    reply->Irp = 1 + reply->Irp % given;
    crypt.GetWunpReceived()(reply);
  }
  client->onReadTimeout();
  client->shutdown();
  return 0;
}
