// URB round trips through the usbfs device file and its reaper thread, with
// the simulated device behind the usbfs seam: what one submit, wake-up and
// completion cost, whole and cut into pieces for an older kernel.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/semaphore.h"
#include "testing/usb/fake_host.h"
#include "testing/usb/fake_usbfs.h"
#include "usb/engine/usbfs/usb_device_proxy.h"

namespace {

using corvane::testing::usb::FakeHost;
using corvane::testing::usb::FakeUsbfs;
using corvane::testing::usb::KernelLimits;

constexpr const char* kNode = "/dev/bus/usb/001/004";

// Bulk OUT then bulk IN of `length` bytes per iteration, on the given kernel.
void loopback(benchmark::State& state, const char* release, int bulkLimit) {
  FakeHost host(release);
  FakeUsbfs kernel;
  kernel.install();
  KernelLimits limits;
  limits.maxBulkLength = bulkLimit;
  kernel.setLimits(limits);
  kernel.addDevice(kNode, {});
  corvane::Core::Semaphore waiter;  // one signal per completion
  tilo::USBDeviceProxy proxy([&](usbdevfs_urb*) { waiter.Signal(); });
  if (proxy.open(kNode) || proxy.activate()) {
    state.SkipWithError("cannot open the simulated device");
    return;
  }
  const auto length = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> out(length, 0x5a), in(length);
  usbdevfs_urb outUrb{}, inUrb{};
  outUrb.type = inUrb.type = USBDEVFS_URB_TYPE_BULK;
  outUrb.endpoint = 0x01;
  inUrb.endpoint = 0x81;
  outUrb.buffer = out.data();
  inUrb.buffer = in.data();
  outUrb.buffer_length = inUrb.buffer_length = static_cast<int>(length);
  for (auto _ : state) {
    proxy.submit(&inUrb);
    proxy.submit(&outUrb);
    waiter.Wait();
    waiter.Wait();
  }
  proxy.close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length * 2));
}

void BM_LoopbackWhole(benchmark::State& state) { loopback(state, "6.1.0", 0); }
void BM_LoopbackSplit(benchmark::State& state) { loopback(state, "3.2", 16384); }

BENCHMARK(BM_LoopbackWhole)->Arg(512)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK(BM_LoopbackSplit)->Arg(16384)->Arg(262144)->UseRealTime();

}  // namespace
