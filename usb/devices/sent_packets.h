#pragma once

#include <map>
#include <mutex>
#include <string>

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
  // Runs `fn` for every stored packet in number order with the store locked.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [number, packet] : packets_) fn(number, packet);
  }
  bool Empty() const;

 private:
  mutable std::mutex mutex_;
  std::map<unsigned long long, tilo::buffer> packets_;
};

}  // namespace corvane
