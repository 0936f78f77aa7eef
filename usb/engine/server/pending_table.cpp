/*
 * Keeps in-flight records in a map keyed by IRP number, with one mutex taken by every method. A
 * record enters through add and leaves through take or takeAll, so whichever thread removes it
 * first is the only one to receive it from the table.
 */
#include "usb/engine/server/pending_table.h"

#include <cerrno>

namespace tilo {

int PendingTable::add(const Record& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry untouched, so a duplicate number gives EEXIST and the earlier
  // record stays pending.
  return records_.emplace(record->Irp, record).second ? 0 : EEXIST;
}

PendingTable::Record PendingTable::take(std::uint32_t irp) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = records_.find(irp);
  if (found == records_.end()) return nullptr;
  Record record = std::move(found->second);
  records_.erase(found);
  return record;
}

PendingTable::Record PendingTable::find(std::uint32_t irp) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = records_.find(irp);
  return found == records_.end() ? nullptr : found->second;
}

std::vector<PendingTable::Record> PendingTable::collect(
    const std::function<bool(WUNP_in&)>& match) const {
  std::vector<Record> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [irp, record] : records_) {
    // The callback runs with the mutex held, and std::mutex is not recursive: a match that called
    // back into this table would deadlock.
    if (match(*record)) out.push_back(record);
  }
  return out;
}

std::vector<PendingTable::Record> PendingTable::takeAll() {
  std::vector<Record> out;
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(records_.size());
  // Moving the pointers out avoids reference count changes; clear then drops the emptied entries
  // under the same lock.
  for (auto& [irp, record] : records_) out.push_back(std::move(record));
  records_.clear();
  return out;
}

std::size_t PendingTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_.size();
}

std::string PendingTable::unhandledText() const {
  constexpr int kListed = 11;
  std::lock_guard<std::mutex> lock(mutex_);
  if (records_.empty()) return {};
  std::string text = std::to_string(records_.size()) + " irp(s) not handled: ";
  int listed = 0;
  for (const auto& [irp, record] : records_) {
    if (listed > 0) text += ", ";
    text += std::to_string(irp);
    if (++listed == kListed) {
      text += " ...";
      break;
    }
  }
  return text;
}

}  // namespace tilo
