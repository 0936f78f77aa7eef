// Work items and the registration come from the controller's kernel driver;
// every reader takes exactly its record's size and writes back what it read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "usb/engine/vhci/vhci_records.h"

namespace {

using namespace vhci::wire;

// Width is an empty pack for records with one layout, or a single value choosing the 32- or 64-bit
// one. Records are compared, not bytes, so input bytes that a record does not keep may differ
// after writing.
template <typename Record, typename... Width>
void roundTrip(const std::vector<std::uint8_t>& bytes, std::size_t size, Width... width) {
  Record first;
  const bool ok = read(bytes, width..., first);
  // One byte too few or too many must be refused, not just a short buffer.
  if (ok != (bytes.size() == size)) __builtin_trap();
  if (!ok) return;
  std::vector<std::uint8_t> again(size);
  if (!write(first, width..., again)) __builtin_trap();
  Record second;
  if (!read(again, width..., second)) __builtin_trap();
  if (!(first == second)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  roundTrip<Registration>(bytes, kRegistrationSize);
  roundTrip<PortStatus>(bytes, kPortStatusSize);
  roundTrip<DataRequest>(bytes, kDataRequestSize64, Width::k64);
  roundTrip<DataRequest>(bytes, kDataRequestSize32, Width::k32);
  roundTrip<GiveBack>(bytes, kGiveBackSize64, Width::k64);
  roundTrip<GiveBack>(bytes, kGiveBackSize32, Width::k32);
  // Checked by hand and not through roundTrip, because which of port and urb is compared depends
  // on the kind.
  WorkItem w;
  if (read(bytes, w) != (size == kWorkItemSize)) __builtin_trap();
  if (size == kWorkItemSize) {
    std::vector<std::uint8_t> again(kWorkItemSize);
    if (!write(w, again)) __builtin_trap();
    WorkItem back;
    if (!read(again, back) || back.kind != w.kind || back.handle != w.handle ||
        back.timeout != w.timeout)
      __builtin_trap();
    // For other kinds, only the kind, handle and timeout have to survive.
    if (w.kind == kWorkPort && !(back.port == w.port)) __builtin_trap();
    if (w.kind == kWorkUrb && !(back.urb == w.urb)) __builtin_trap();
  }
  return 0;
}
