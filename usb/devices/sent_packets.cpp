/*
 * Holds packets by number until they are removed, along with a running total of their bytes.
 * AddPacket and RemovePacket change the map and the total under one mutex, so the two agree; the
 * other methods read under it.
 */
#include "usb/devices/sent_packets.h"

namespace corvane {

SentPackets::~SentPackets() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
}

// A ceiling of 0 means no limit. A packet being replaced gives its bytes back first: with 100
// bytes held, swapping 30 for 50 makes 120, which a ceiling of 120 accepts. A refusal leaves the
// old packet in place.
bool SentPackets::AddPacket(unsigned long long number, tilo::buffer packet, std::size_t ceiling) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = packets_.find(number);
  const std::size_t replaced = found == packets_.end() ? 0 : found->second.size();
  if (ceiling != 0 && bytes_ - replaced + packet.size() > ceiling) return false;
  // Counted before the move, after which packet's size can't be relied on.
  bytes_ = bytes_ - replaced + packet.size();
  packets_[number] = std::move(packet);
  return true;
}

bool SentPackets::RemovePacket(unsigned long long number) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = packets_.find(number);
  if (found == packets_.end()) return false;
  bytes_ -= found->second.size();
  packets_.erase(found);
  return true;
}

std::vector<std::pair<unsigned long long, tilo::buffer>> SentPackets::After(
    unsigned long long number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<unsigned long long, tilo::buffer>> packets;
  // Starts strictly after number, which itself need not be stored, and goes on in ascending order.
  for (auto it = packets_.upper_bound(number); it != packets_.end(); ++it)
    packets.emplace_back(it->first, it->second);
  return packets;
}

std::size_t SentPackets::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

std::size_t SentPackets::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

std::string SentPackets::GetStat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (packets_.empty()) return "<empty>";
  std::string text = "[" + std::to_string(packets_.size()) + "]: ";
  bool first = true;
  for (const auto& entry : packets_) {
    if (!first) text += ", ";
    first = false;
    text += std::to_string(entry.first);
  }
  return text;
}

std::vector<tilo::buffer> SentPackets::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<tilo::buffer> packets;
  packets.reserve(packets_.size());
  for (const auto& entry : packets_) packets.push_back(entry.second);
  return packets;
}

bool SentPackets::Empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.empty();
}

}  // namespace corvane
