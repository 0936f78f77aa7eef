// The packets the attaching side builds for kernel URBs, byte for byte
// against the packet assembled from a separately built record, whether the
// URB's OUT data came with room for the packet in front (as the controller
// thread fetches it) or not.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "tests/usb/engine/client/client_fixture.h"
#include "usb/engine/client/client.h"
#include "usb/engine/client/client_urbs.h"
#include "usb/engine/core/wunp.h"
#include "usb/engine/net/net.h"

namespace tilo::testing {
namespace {

constexpr std::uint32_t kSubmitUrb = 0x220003;

// Keeps every packet handed to it, shared rather than copied, so a test sees
// the storage the packet was built in.
class CapturingNet final : public Net {
 public:
  explicit CapturingNet(ECompr compression) : compression_(compression) {}

  const quenmark::Device& getDevice() const override { return device_; }
  unsigned getDeviceId() const override { return 0; }
  std::string getpeername() const override { return "127.0.0.1"; }
  ECompr compress() override { return compression_; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const buffer& packet, unsigned*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(packet);
    return 0;
  }
  int enqueue(const vhci::urb::type&, const Giveback&) override { return -2; }
  bool dequeue(unsigned long long) override { return false; }

  std::vector<buffer> sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  const ECompr compression_;
  quenmark::Device device_;
  std::mutex mutex_;
  std::vector<buffer> sent_;
};

std::vector<std::uint8_t> pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 9));
  return out;
}

// OUT data as the controller thread fetches it: room for the packet in front.
buffer fetchedOut(const std::vector<std::uint8_t>& data) {
  buffer b = alloc_buffer_data(vhci::urb::kOutDataHeadroom + data.size());
  b.resize_for_overwrite(vhci::urb::kOutDataHeadroom + data.size());
  std::memset(b.data(), 0x5A, vhci::urb::kOutDataHeadroom);
  b.drop_front(vhci::urb::kOutDataHeadroom);
  std::memcpy(b.data(), data.data(), data.size());
  return b;
}

TEST(ClientWire, UrbPacketsMatchTheAssembledRecordForEveryKindSizeAndCompression) {
  struct Case {
    const char* name;
    vhci::urb::xfer transfer;
    std::uint8_t endpoint;  // control: bRequestType
    std::size_t size;
    bool fetched;  // OUT data with room in front
    ECompr compression;
  };
  const Case cases[] = {
      {"bulk OUT 1 B", vhci::urb::bulk, 0x02, 1, true, kComprNone},
      {"bulk OUT 512 B zlib", vhci::urb::bulk, 0x02, 512, true, kComprZlib},
      {"bulk OUT 16 KiB lz4", vhci::urb::bulk, 0x02, 16 * 1024, true, kComprLz4},
      {"bulk OUT 1 MiB", vhci::urb::bulk, 0x02, 1024 * 1024, true, kComprNone},
      {"bulk OUT 64 KiB without room", vhci::urb::bulk, 0x02, 64 * 1024, false, kComprLz4},
      {"interrupt OUT 64 B", vhci::urb::intr, 0x01, 64, true, kComprNone},
      {"control OUT 200 B lz4", vhci::urb::ctrl, 0x40, 200, true, kComprLz4},
      {"control OUT 4 KiB zlib", vhci::urb::ctrl, 0x21, 4096, true, kComprZlib},
      {"control OUT 8 B without room", vhci::urb::ctrl, 0x40, 8, false, kComprNone},
      {"control OUT no data", vhci::urb::ctrl, 0x40, 0, false, kComprNone},
      {"bulk IN 16 KiB lz4", vhci::urb::bulk, 0x81, 16 * 1024, false, kComprLz4},
      {"control IN 18 B", vhci::urb::ctrl, 0x80, 18, false, kComprNone},
  };
  std::uint32_t irp = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> data = pattern(c.size, static_cast<unsigned>(c.size));
    const bool control = c.transfer == vhci::urb::ctrl;
    const bool in = (c.endpoint & 0x80) != 0;
    vhci::urb::type urb = control
                              ? controlUrb(c.endpoint, 6, 0x1234, 2,
                                           static_cast<std::uint16_t>(c.size), in ? std::vector<std::uint8_t>{} : data)
                              : bulkUrb(c.endpoint, c.size, in ? std::vector<std::uint8_t>{} : data, c.transfer);
    // The same URB on a plain buffer of its own, for the reference.
    vhci::urb::type plain = urb;
    plain.buffer = buffer();
    plain.buffer.assign(urb.buffer.data(), urb.buffer.size());
    if (c.fetched) urb.buffer = fetchedOut(data);
    const char* dataAt = urb.buffer.data();

    CapturingNet net(c.compression);
    auto client = std::make_shared<Client>(&net);
    client->setLastIrp(irp);
    Completions done;
    ASSERT_EQ(client->enqueue(urb, done.fn()), 0);
    const std::vector<buffer> sent = net.sent();
    ASSERT_EQ(sent.size(), 1u);

    WUNP_common r;
    r.X64 = true;
    r.MajorFunction = WUNP_common::kMajorInternalDeviceControl;
    r.setIoControlCode(kSubmitUrb);
    r.Irp = irp + 1;
    r.Data = control ? client::makeControlUrb(plain, 0) : client::makeBulkIntUrb(plain, 0);
    if (control) client::appendOutData(r.Data, plain);
    unsigned length = 0;
    const buffer expected = make_network_packet(length, r, c.compression, true);
    EXPECT_EQ(bytesOf(sent[0]), bytesOf(expected));
    if (c.fetched && c.compression == kComprNone) {
      const std::size_t head = control ? client::kControlUrbSize : client::kBulkUrbSize;
      EXPECT_EQ(sent[0].data() + WUNP_common::kPacketOverhead + head, dataAt)
          << "the OUT data is sent where it was fetched";
    }

    // Cancelled, an OUT URB still tells the kernel its size; an IN one
    // carries no bytes.
    ASSERT_EQ(client->dequeue(urb.handle), 1);
    ASSERT_TRUE(done.wait(1));
    EXPECT_EQ(done.at(0).status, vhci::urb::canceled);
    EXPECT_EQ(done.at(0).buffer.size(), in ? 0 : c.size);
    irp += 10;
  }
}

}  // namespace
}  // namespace tilo::testing
