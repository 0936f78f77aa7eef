#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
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

  // Replaces a packet already stored under the number. With a ceiling, a
  // packet that would take the stored bytes past it is not stored: false.
  bool AddPacket(unsigned long long number, tilo::buffer packet, std::size_t ceiling = 0);
  // False when the number is not stored.
  bool RemovePacket(unsigned long long number);
  // "<empty>", or "[<count>]: " and the numbers in ascending order.
  std::string GetStat() const;
  // The stored packets in number order; the packets are shared, not copied,
  // so callers write them without holding the store.
  std::vector<tilo::buffer> Snapshot() const;
  // The stored packets numbered above `number`, in number order.
  std::vector<std::pair<unsigned long long, tilo::buffer>> After(unsigned long long number) const;
  bool Empty() const;
  std::size_t Count() const;
  std::size_t Bytes() const;

 private:
  mutable std::mutex mutex_;
  std::map<unsigned long long, tilo::buffer> packets_;
  std::size_t bytes_ = 0;
};

}  // namespace corvane
