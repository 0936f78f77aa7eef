/*
 * Turns the running count of isochronous OUT URBs into occasional timer values and packs such a
 * value into a bus-interface record for the peer.
 */
#include "usb/engine/server/iso_rate.h"

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"

namespace tilo {

// Testing for equality announces each crossing once: a count going from 9 to 10 returns 10, the
// next one 0.
long isochOutAccepted(std::atomic<int>& pending) {
  const long n = pending.fetch_add(1) + 1;
  if (n <= 3) Log::printf(7, "[S] %s: %ld", "handleIsochRate", n);
  if (n == 10) return 10;
  if (n == 20) return 15;
  return 0;
}

long isochOutCompleted(std::atomic<int>& pending) {
  return pending.fetch_sub(1) == 5 ? 4 : 0;
}

std::shared_ptr<WUNP_common> makeIsochTimerRecord(long value) {
  auto record = std::make_shared<WUNP_common>();
  record->MajorFunction = WUNP_common::kMajorBusInterface;
  record->setInformation(static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
  record->Data = alloc_buffer_data();
  record->Data.resize(kFuncInterfaceSize);
  record->Data.fillZero();
  le::put32(record->Data.data(), 0, kFiIsochOutTimer);
  return record;
}

}  // namespace tilo
