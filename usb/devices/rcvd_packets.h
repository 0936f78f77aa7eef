#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>

namespace corvane {

// The numbers of the numbered packets read from a link, as ascending,
// disjoint, non-adjacent ranges [first, last].
class RcvdPackets {
 public:
  using Range = std::pair<unsigned long long, unsigned long long>;

  // False when the number was registered before (a duplicate).
  bool RegisterPacket(unsigned long long number);
  // "<empty>", or "{[first,last], ...}".
  std::string GetStat() const;
  std::list<Range> Ranges() const;

 private:
  mutable std::mutex mutex_;
  std::list<Range> ranges_;
};

}  // namespace corvane
