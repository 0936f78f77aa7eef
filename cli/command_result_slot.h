#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <json/value.h>

namespace corvane::cli {

// Hands the awaited "command_result" from the library's thread to the main
// thread. Any "command_result" is kept, whatever its id: matching it against
// the awaited command is the waiter's job.
class CommandResultSlot {
 public:
  void Clear();
  void Store(const Json::Value& event);
  // Waits until a result arrived or the steady-clock deadline passed; a
  // result arrived (copied into `event`) or not.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Json::Value& event);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_cv_;
  Json::Value event_;
  bool arrived_ = false;
};

CommandResultSlot& ResultSlot();

// Where the library thread reports an events text it cannot parse.
void SetEventErrorOutput(std::FILE* out);

// Empties the slot, registers DrainLibraryEvents and switches event delivery
// on; false when the library refuses either.
bool StartLibrary();
// The event callback: takes every queued event off the library.
void DrainLibraryEvents();
// Stores a "command_result"; every other event is ignored.
void OnLibraryEvent(const Json::Value& event);

}  // namespace corvane::cli
