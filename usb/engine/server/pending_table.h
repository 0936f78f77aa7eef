#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "usb/engine/core/pooled_allocator.h"
#include "usb/engine/core/wunp.h"

namespace tilo {

// The records whose usbfs URB is with the kernel, by IRP number. Shared by
// the request thread (which enters, cancels and aborts) and the reaper
// thread (which takes out on completion); the lock is held only while the
// map is read or changed, never while a caller talks to the device or the
// link, so every operation hands out shared copies.
class PendingTable {
 public:
  using Record = std::shared_ptr<WUNP_in>;

  // 0, or 17 (EEXIST) when the IRP number is already pending.
  int add(const Record& record);
  // Removes and returns the record; null when none has that number.
  Record take(std::uint32_t irp);
  // The record, left in the table; null when none has that number.
  Record find(std::uint32_t irp) const;
  // Copies of the records for which `match` holds, left in the table.
  std::vector<Record> collect(const std::function<bool(WUNP_in&)>& match) const;
  // Empties the table and returns what it held.
  std::vector<Record> takeAll();
  std::size_t size() const;
  // "<n> irp(s) not handled: a, b, ..." (at most eleven numbers, then
  // " ..."); empty when nothing is pending.
  std::string unhandledText() const;

 private:
  // Entries come from a pool: a steady stream of URBs allocates none.
  struct NodePoolTag {};
  using Map = std::unordered_map<std::uint32_t, Record, std::hash<std::uint32_t>,
                                 std::equal_to<std::uint32_t>,
                                 PooledAllocator<std::pair<const std::uint32_t, Record>, NodePoolTag>>;

  mutable std::mutex mutex_;
  Map records_;
};

}  // namespace tilo
