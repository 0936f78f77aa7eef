// Cost of one record through the sharing side's dispatcher and its answer
// packet, for rows that answer at once.
#include <benchmark/benchmark.h>

#include <memory>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/server/server.h"

namespace {

// Times tilo::Server::wunp_received() on three shapes of record, one benchmark for each.
// dispatch() sets up one DroppingNet and one ImmediateServer per run, gives the server its device
// facts, starts it, and then makes, fills and hands over a new record in each iteration. The net
// drops what it is sent, so no transport is timed, and the server's overrides return fixed values
// or the record they were given. Making and filling the record happen inside the timed loop and
// are part of the result.
class DroppingNet final : public Net {
 public:
  const quenmark::Device& getDevice() const override { return device_; }
  unsigned getDeviceId() const override { return 1; }
  std::string getpeername() const override { return {}; }
  tilo::ECompr compress() override { return tilo::kComprNone; }
  void update(const quenmark::Device&) override {}
  void updatePeerName(const std::string&) override {}
  int send(const tilo::buffer& packet, unsigned*) override {
    // Marks the packet's address as used, so the compiler cannot treat the value as unneeded. The
    // unsigned* argument is left unwritten.
    benchmark::DoNotOptimize(packet.data());
    return 0;
  }
  int enqueue(const vhci::urb::type&, const Giveback&) override { return -2; }
  bool dequeue(unsigned long long) override { return false; }

 private:
  // getDevice() hands out a reference to this member, so the reference is good only as long as the
  // net exists.
  quenmark::Device device_;
};

// Back-end operations are never reached by the records measured here.
class ImmediateServer final : public tilo::Server {
 public:
  using Server::Server;
  int enqueue(const vhci::urb::type&, const Giveback&) override { return 95; }
  int dequeue(unsigned long long) override { return 1; }
  double getReadTimeout() const override { return 0; }
  int onReadTimeout() override { return 0; }
  Record pnp_mn_query_pnp_device_state(Record r) override { return r; }
  Record ioctl_usb_reset_port(Record r) override { return r; }
  Record ioctl_usb_get_port_status(Record r) override { return r; }
  Record FI_QueryBusTime(Record r) override { return r; }
  Record FI_QueryBusTimeEx(Record r) override { return r; }
  Record pnp_mn_start_device(Record r) override { return r; }
  Record pnp_mn_remove_device(Record r) override { return r; }
  Record pnp_mn_cancel_remove_device(Record r) override { return r; }
  Record urb_get_current_frame_number(Record r) override { return r; }
  void do_cancel_irp(std::uint32_t) override {}
  int do_urb_unconfigure_device(Record) override { return 0; }
  int do_urb_select_configuration(Record, const tilo::ConfigurationDescr&) override { return 0; }
  int do_urb_select_interface(Record, const tilo::InterfaceDescr&) override { return 0; }
  Record do_urb_get_configuration(Record r, tilo::Urb, std::uint32_t) override { return r; }
  Record do_urb_get_interface(Record r, tilo::Urb, std::uint32_t, std::uint16_t) override {
    return r;
  }
  Record do_urb_control_transfer_ex(Record r, tilo::Urb, bool, std::uint32_t) override { return r; }
  Record do_urb_bulk_or_interrupt_transfer(Record r, tilo::Urb, const tilo::EndpointDescr&,
                                           std::uint32_t, bool) override {
    return r;
  }
  Record do_urb_isoch_transfer(Record r, tilo::UrbIsochTransfer, const tilo::EndpointDescr&,
                               bool) override {
    return r;
  }
  Record do_urb_control_feature_request(Record r, tilo::Urb, std::uint8_t,
                                        std::uint8_t) override {
    return r;
  }
  Record do_urb_control_vendor_or_class_request(Record r, tilo::Urb, std::uint8_t,
                                                bool) override {
    return r;
  }
  Record do_urb_control_descriptor_request(Record r, tilo::Urb, std::uint8_t, std::uint8_t,
                                           std::uint16_t, bool) override {
    return r;
  }
  Record do_urb_control_get_status_request(Record r, tilo::Urb, std::uint8_t,
                                           std::uint8_t) override {
    return r;
  }
  Record do_urb_pipe_request(Record r, const tilo::EndpointDescr&, tilo::EPipeAction) override {
    return r;
  }
  int do_sync_control_transfer(const usb_ctrlrequest&, void*, int&) override { return 0; }
  int get_hub_descriptor(tilo::UsbHubDescriptor&) override { return 0; }
};

// Fixed ids and strings, so that runs work on the same input and their times can be compared.
std::shared_ptr<tilo::PnPInfo> facts() {
  auto info = std::make_shared<tilo::PnPInfo>();
  info->descriptor.idVendor = 0x1209;
  info->descriptor.idProduct = 0x0c0d;
  info->speed = USB_SPEED_HIGH;
  info->product = "Bench Device";
  info->serial = "B0001";
  info->root_hub_product = "EHCI Host Controller";
  return info;
}

// Runs one kind of record through the dispatcher; `make` fills a fresh
// record as the transport would hand it over.
template <typename Make>
void dispatch(benchmark::State& state, Make make) {
  // The server is given this object's address. Declared first, the net is destroyed last and
  // outlives the server.
  DroppingNet net;
  ImmediateServer server(&net);
  server.setPnpInfo(facts());
  // Setup and startup() stay outside the loop, so their cost is not in the time per record.
  server.startup();
  for (auto _ : state) {
    // The pointer is moved into the server below, so an iteration has nothing left to reuse and
    // the next one needs its own record.
    auto record = std::make_shared<WUNP_in>();
    make(*record);
    server.wunp_received(std::move(record));
  }
  // One record per iteration, so the reported items per second are records per second.
  state.SetItemsProcessed(state.iterations());
}

void BM_QueryHardwareIds(benchmark::State& state) {
  dispatch(state, [](WUNP_in& r) {
    // The request is told by the major and minor function and the first parameter alone; Data is
    // not touched.
    r.MajorFunction = WUNP_common::kMajorPnp;
    r.MinorFunction = 0x13;
    r.Parameters[0] = 1;
  });
}
BENCHMARK(BM_QueryHardwareIds);

void BM_ReservedUrbFunction(benchmark::State& state) {
  dispatch(state, [](WUNP_in& r) {
    r.X64 = true;
    r.MajorFunction = WUNP_common::kMajorInternalDeviceControl;
    r.setIoControlCode(0x220003);
    // The buffer must be sized before the writes, since put16 stores through data(). The 136
    // written at offset 0 repeats the buffer's size, so change both together.
    r.Data.resize(136);
    tilo::le::put16(r.Data.data(), 0, 136);
    tilo::le::put16(r.Data.data(), 2, 0x16);
  });
}
BENCHMARK(BM_ReservedUrbFunction);

void BM_QueryBusInformation(benchmark::State& state) {
  dispatch(state, [](WUNP_in& r) {
    r.MajorFunction = WUNP_common::kMajorBusInterface;
    // 48 + 64 gives 112 bytes. The 64 written at offset 12 matches the 64 bytes that follow the
    // first 48, so the two must stay equal.
    r.Data.resize(48 + 64);
    tilo::le::put32(r.Data.data(), 0, 6);
    tilo::le::put32(r.Data.data(), 4, 1);
    tilo::le::put32(r.Data.data(), 12, 64);
  });
}
BENCHMARK(BM_QueryBusInformation);

}  // namespace
