/*
 * Logs bulk transfers by folding the number each begins with into runs, while a bounded history
 * keeps the latest ones.
 */
#include "testing/usb/request_log.h"

#include <algorithm>

namespace corvane::testing::usb {

void RequestLog::add(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) {
  const std::size_t head = std::min(size, kLoggedHead);
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 8 && i < head; ++i) number |= std::uint64_t{data[i]} << (8 * i);
  const bool continues = count() > 0 && number == lastNumber_ + 1;
  requests_.push({endpoint, size, {data, data + head}});
  lastNumber_ = number;
  // Once a run went unlisted, runs_.back() is an older run, so a number that continues the
  // unlisted one must not extend it.
  if (continues && runsNotKept_ == 0) {
    runs_.back().last = number;
  } else if (!continues) {
    if (runs_.size() < kKeptRuns)
      runs_.push_back({number, number});
    else
      ++runsNotKept_;
  }
}

void RequestLog::clear() {
  requests_.clear();
  runs_.clear();
  runsNotKept_ = 0;
  lastNumber_ = 0;
}

}  // namespace corvane::testing::usb
