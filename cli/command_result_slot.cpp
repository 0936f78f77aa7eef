/*
 * Carries a command's outcome from the library's event callback to the thread that waits for it.
 * DrainLibraryEvents takes batches off the library until none is left, and OnLibraryEvent puts
 * each "command_result" into the one shared slot, where a newer result replaces an older one.
 */
#include "cli/command_result_slot.h"

#include <atomic>

#include "cli/library_text.h"
#include "control/cv_api.h"

namespace corvane::cli {

namespace {

std::atomic<std::FILE*> g_event_error_output{stdout};

}  // namespace

void CommandResultSlot::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = Json::Value();
  arrived_ = false;
}

void CommandResultSlot::Store(const Json::Value& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  event_ = event;
  arrived_ = true;
  arrived_cv_.notify_all();
}

bool CommandResultSlot::WaitUntil(std::chrono::steady_clock::time_point deadline,
                                  Json::Value& event) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag, not the wake-up, decides: a result stored before the wait began returns at once. It
  // stays set until Clear.
  if (!arrived_cv_.wait_until(lock, deadline, [this] { return arrived_; })) return false;
  event = event_;
  return true;
}

CommandResultSlot& ResultSlot() {
  static CommandResultSlot slot;
  return slot;
}

void SetEventErrorOutput(std::FILE* out) { g_event_error_output = out; }

bool StartLibrary() {
  // Cleared before the callback is registered, so a result left from an earlier command cannot end
  // the next wait.
  ResultSlot().Clear();
  if (CV_SetEventCallback(&DrainLibraryEvents) == 0) return false;
  return CV_EnableEvents(1) != 0;
}

void DrainLibraryEvents() {
  for (;;) {
    char* raw = nullptr;
    const int taken = CV_GetEvents(-1, &raw);
    const std::string text = TakeLibraryText(raw);
    if (taken == 0) return;
    Json::Value events;
    if (!ParseLibraryJson(text, events)) {
      std::FILE* out = g_event_error_output;
      std::fputs("ERROR: Can't parse json event\n", out);
      std::fflush(out);
      return;
    }
    if (!events.isArray()) continue;
    for (const Json::Value& event : events) OnLibraryEvent(event);
  }
}

void OnLibraryEvent(const Json::Value& event) {
  if (MemberText(event, "event") != "command_result") return;
  ResultSlot().Store(event);
}

}  // namespace corvane::cli
