/*
 * Tells new packet numbers from repeats by extending, joining or inserting ranges in a sorted
 * list, so its size follows the gaps and not the number of packets. One mutex guards the list, and
 * readers get a copy or a text.
 */
#include "usb/devices/rcvd_packets.h"

namespace corvane {

bool RcvdPackets::RegisterPacket(unsigned long long number) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ranges_.begin();
  // The first range that does not end before number - 1.
  while (it != ranges_.end() && it->second < number && it->second + 1 < number) ++it;
  if (it == ranges_.end()) {
    ranges_.emplace_back(number, number);
    return true;
  }
  if (number >= it->first && number <= it->second) return false;
  if (it->second + 1 == number) {
    it->second = number;
    // Filling a gap joins two ranges: with [1,3] and [5,9], number 4 first gives [1,4], then
    // [1,9].
    auto next = std::next(it);
    if (next != ranges_.end() && it->second + 1 == next->first) {
      it->second = next->second;
      ranges_.erase(next);
    }
    return true;
  }
  // number lies before this range.
  if (number + 1 == it->first) {
    it->first = number;
    return true;
  }
  // Inserting before it keeps the order: 5 goes between [1,2] and [9,9].
  ranges_.insert(it, Range{number, number});
  return true;
}

std::string RcvdPackets::GetStat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ranges_.empty()) return "<empty>";
  std::string text = "{";
  bool first = true;
  for (const auto& range : ranges_) {
    if (!first) text += ", ";
    first = false;
    text += "[" + std::to_string(range.first) + "," + std::to_string(range.second) + "]";
  }
  return text + "}";
}

std::list<RcvdPackets::Range> RcvdPackets::Ranges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ranges_;
}

}  // namespace corvane
