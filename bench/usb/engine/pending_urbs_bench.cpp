// The sharing side's request path without the link: a control request record
// becomes a usbfs URB inside itself, waits in the pending table, and comes
// back through the reaper as its own answer. The records and their buffers
// come from the engine's pools, so after warming up a round trip should cost
// the kernel crossing and the wake-up, not the heap.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/semaphore.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/urb.h"
#include "usb/engine/server/pending_urbs.h"

namespace {

using corvane::testing::usb::FakeHost;
using corvane::testing::usb::FakeUsbfs;

constexpr const char* kNode = "/dev/bus/usb/001/004";
constexpr std::uint8_t kVendorEcho = corvane::testing::usb::kVendorEcho;

// A 64-bit vendor URB with `length` bytes of OUT data or room for IN data.
std::shared_ptr<WUNP_in> vendorRecord(std::uint32_t irp, bool in, std::size_t length) {
  std::shared_ptr<WUNP_in> record(new WUNP_in);
  record->Irp = irp;
  record->X64 = true;
  record->Data.resize(136 + (in ? 0 : length));
  auto* bytes = reinterpret_cast<std::uint8_t*>(record->Data.data());
  tilo::le::put16(bytes, 0, 136);
  tilo::le::put16(bytes, 2, 23);
  tilo::le::put32(bytes, 36, static_cast<std::uint32_t>(length));
  return record;
}

void submitEcho(tilo::PendingUrbs& pending, const std::shared_ptr<WUNP_in>& record, bool in,
                std::size_t length) {
  tilo::Urb view = tilo::getURB(*record, "bench");
  usb_ctrlrequest* setup = nullptr;
  usbdevfs_urb* urb =
      tilo::PendingUrbs::prepare(*record, view, static_cast<std::uint32_t>(length), !in, 0, &setup);
  setup->bRequestType = static_cast<__u8>((in ? USB_DIR_IN : USB_DIR_OUT) | USB_TYPE_VENDOR);
  setup->bRequest = kVendorEcho;
  setup->wLength = static_cast<__u16>(length);
  urb->type = USBDEVFS_URB_TYPE_CONTROL;
  urb->endpoint = in ? 0x80 : 0x00;
  pending.sendRequest(record);
}

// Vendor echo OUT then IN of `length` bytes per iteration.
void VendorEchoRoundTrip(benchmark::State& state) {
  FakeHost host;
  FakeUsbfs kernel;
  kernel.install();
  kernel.addDevice(kNode, {});
  corvane::Core::Semaphore answers;  // one signal per completion
  // The proxy's reaper starts only with activate(), after both exist.
  tilo::PendingUrbs* pendingPtr = nullptr;
  tilo::USBDeviceProxy proxy([&](usbdevfs_urb* urb) { pendingPtr->complete(urb); });
  tilo::PendingUrbs pending(proxy, {[&](const std::shared_ptr<WUNP_in>&) { answers.Signal(); }, {}});
  pendingPtr = &pending;
  if (proxy.open(kNode) || proxy.activate()) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(0));
  std::uint32_t irp = 1;
  for (auto _ : state) {
    submitEcho(pending, vendorRecord(irp++, false, length), false, length);
    submitEcho(pending, vendorRecord(irp++, true, length), true, length);
    answers.Wait();
    answers.Wait();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(2 * length));
  proxy.close();
}
BENCHMARK(VendorEchoRoundTrip)->Arg(8)->Arg(64)->Arg(4096)->UseRealTime();

}  // namespace
