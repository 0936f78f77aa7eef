#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "usb/engine/core/buffer.h"

namespace corvane {

// Numbered packets written to a keep-device link and not yet acknowledged,
// each kept exactly as written, by number.
class SentPackets {
 public:
  SentPackets() = default;
  ~SentPackets();
  SentPackets(const SentPackets&) = delete;
  SentPackets& operator=(const SentPackets&) = delete;

  // Replaces a packet already stored under the number.
  void AddPacket(unsigned long long number, tilo::buffer packet);
  // False when the number is not stored.
  bool RemovePacket(unsigned long long number);
  // "<empty>", or "[<count>]: " and the numbers in ascending order.
  std::string GetStat() const;
  // The stored packets in number order; the packets are shared, not copied,
  // so callers write them without holding the store.
  std::vector<tilo::buffer> Snapshot() const;
  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<unsigned long long, tilo::buffer> packets_;
};

}  // namespace corvane
