#include "usb/devices/sent_packets.h"

namespace corvane {

SentPackets::~SentPackets() {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_.clear();
}

void SentPackets::AddPacket(unsigned long long number, tilo::buffer packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  packets_[number] = std::move(packet);
}

bool SentPackets::RemovePacket(unsigned long long number) {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.erase(number) != 0;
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
