/*
 * Turns the library's asynchronous commands into blocking calls. RunAsyncCommand checks the login
 * state and starts the library, then AwaitCommand issues the command and waits for its event in
 * the slot from ResultSlot(). Each call clears that shared slot, so commands must run one after
 * another.
 */
#include "cli/async_command.h"

#include <chrono>

#include "cli/command_result_slot.h"
#include "cli/library_text.h"
#include "cli/service_status.h"

namespace corvane::cli {

// Values are matched to the AsyncMessages fields by position, so keep both in the same order. The
// last one is the result returned on failure.
const AsyncMessages kCommonMessages = {
    "ERROR: Can't execute command.",
    "ERROR: command is not responding.",
    "ERROR: no answer on command.",
    "ERROR: operation timeout",
    "ERROR: command finished with error: ",
    "Success",
    1,
};

const AsyncMessages kLoginMessages = {
    "ERROR: Can't execute login command.",
    "ERROR: login command is not responding.",
    "ERROR: no answer on login command.",
    "ERROR: login operation timeout",
    "ERROR: login command finished with error: ",
    "Successfully logged in.",
    -1,
};

int AwaitCommand(std::FILE* out, const std::function<int()>& start, int wait_ms,
                 const AsyncMessages& messages, std::string* error_word) {
  // Done first, so that an early return leaves no word from a previous call.
  if (error_word != nullptr) error_word->clear();
  CommandResultSlot& slot = ResultSlot();
  // Cleared before the call: a result may arrive before the call returns.
  slot.Clear();
  const int id = start();
  if (id == 0) {
    std::fprintf(out, "%s\n", messages.refused);
    return messages.failure;
  }
  // Counted from after start() returns, so time spent inside it does not use up wait_ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  Json::Value event;
  if (!slot.WaitUntil(deadline, event)) {
    std::fprintf(out, "%s\n", messages.not_responding);
    return messages.failure;
  }
  if (!event.isObject()) {
    std::fprintf(out, "%s\n", messages.no_answer);
    return messages.failure;
  }
  // The type is tested before the conversion, which throws on a value such as an object. For id 7,
  // an event with 7 passes, while 8, "7" or a missing member is refused.
  if (!event["id_cmd"].isIntegral() || event["id_cmd"].asLargestInt() != id) {
    std::fputs("ERROR: answer on wrong command received.\n", out);
    return messages.failure;
  }
  const std::string status = MemberText(event, "status");
  const Json::Value& result = event["result"];
  if (status == "finished" && !result.isObject()) {
    std::fputs("ERROR: invalid answer on command.\n", out);
    return messages.failure;
  }
  if (status == "timeout") {
    std::fprintf(out, "%s\n", messages.timeout);
    return messages.failure;
  }
  // Only a finished command has its error word read. Any other status that gets here leaves the
  // word empty, so it counts as a failure and the prefix is printed with nothing after it.
  const std::string word = status == "finished" ? MemberText(result, "error") : std::string();
  if (error_word != nullptr) *error_word = word;
  if (word == "OK") {
    std::fprintf(out, "%s\n", messages.success);
    return 0;
  }
  std::fprintf(out, "%s%s\n", messages.error_prefix, Printable(word).c_str());
  return messages.failure;
}

bool NeedLoggedIn(std::FILE* out, int status_wait_ms) {
  const int code = WaitServiceStatus(status_wait_ms);
  if (code == kLoggedIn) return true;
  PrintServiceStatusError(out, code);
  return false;
}

bool StartLibraryOrReport(std::FILE* out) {
  if (StartLibrary()) return true;
  std::fputs("ERROR: internal engine error.\n", out);
  return false;
}

int RunAsyncCommand(std::FILE* out, int status_wait_ms, const std::function<int()>& start,
                    int wait_ms) {
  // Each step prints its own message on failure, so none is added here.
  if (!NeedLoggedIn(out, status_wait_ms)) return 1;
  if (!StartLibraryOrReport(out)) return 1;
  return AwaitCommand(out, start, wait_ms, kCommonMessages);
}

}  // namespace corvane::cli
