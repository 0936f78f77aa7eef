#pragma once

// What a stand-in was sent, for tests to look at: the latest `capacity`
// entries and the count of all of them. A stand-in that runs for hours keeps
// a window of fixed size instead of everything it ever saw; once full, each
// new entry takes the place of the oldest, so nothing is allocated any more.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace corvane::testing {

template <typename T>
class BoundedHistory {
 public:
  explicit BoundedHistory(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  void push(T entry) {
    ++total_;
    if (entries_.size() < capacity_) {
      entries_.push_back(std::move(entry));
      return;
    }
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % capacity_;
  }
  void clear() {
    entries_.clear();
    next_ = 0;
    total_ = 0;
  }

  // The kept entries, oldest first.
  std::vector<T> latest() const {
    std::vector<T> ordered;
    ordered.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
      ordered.push_back(entries_[(next_ + i) % entries_.size()]);
    return ordered;
  }
  // The kept entries among those pushed after the first `count`, oldest
  // first.
  std::vector<T> since(std::uint64_t count) const {
    std::vector<T> ordered = latest();
    const std::uint64_t first = total_ - ordered.size();  // the number of ordered[0]
    const std::uint64_t skip =
        count > first ? std::min<std::uint64_t>(count - first, ordered.size()) : 0;
    ordered.erase(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(skip));
    return ordered;
  }
  // Every entry pushed since the last clear, kept or not.
  std::uint64_t total() const { return total_; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  std::vector<T> entries_;
  std::size_t next_ = 0;  // the oldest entry once full
  std::uint64_t total_ = 0;
};

}  // namespace corvane::testing
