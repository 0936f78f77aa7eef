#include "cli/service_status.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cli/cli_waits.h"
#include "cli/library_text.h"
#include "control/cv_api.h"

namespace corvane::cli {

namespace {

bool ReadStatus(Json::Value& status) {
  char* raw = nullptr;
  if (CV_GetStatus(&raw) == 0) {
    TakeLibraryText(raw);
    return false;
  }
  return ParseLibraryJson(TakeLibraryText(raw), status) && status.isObject();
}

}  // namespace

void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int WaitServiceStatus(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  // The wait is measured by the clock: each status read may itself wait a
  // little inside the library, so a count of polls alone would overrun.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (CV_IsReady()) return kLoggedIn;
  const int poll = Waits().status_poll_ms > 0 ? Waits().status_poll_ms : 100;
  const int polls = timeout_ms / poll;
  int retries = 1;
  int pause = timeout_ms;
  if (polls > 0) {
    pause = timeout_ms / polls;
    retries = polls + (polls * pause < timeout_ms ? 1 : 0);
  }
  // Reads fall due every pause from the first one, however long each took,
  // so that late wake-ups do not add up.
  Clock::time_point due = Clock::now();
  Clock::duration read_cost{};
  // Another read, at its time, when one is left and it would end by the
  // deadline, taking it to cost what the last one did; the last one is moved
  // up so that it ends there. When none is left or fits any more, a wait for
  // the state to change sits out the rest of its time: it lasts what it
  // says, no more, no less.
  const auto another_read = [&](bool pause_first) {
    const Clock::time_point latest = deadline - read_cost;
    if (retries-- <= 0 || Clock::now() > latest) {
      if (pause_first) std::this_thread::sleep_until(deadline);
      return false;
    }
    if (pause_first) {
      due += std::chrono::milliseconds(pause);
      std::this_thread::sleep_until(std::min(due, latest));
    }
    return true;
  };
  bool pipe_was_down = false;
  for (;;) {
    Json::Value status;
    const Clock::time_point read_start = Clock::now();
    const bool read = ReadStatus(status);
    read_cost = Clock::now() - read_start;
    if (!read) return kStatusUnreadable;
    const std::string pipe = MemberText(status, "pipe");
    if (pipe == "busy") return kServiceBusy;
    if (pipe == "user_unknown") return kUserUnknown;
    // Nothing a wait could change: no link can be made from this end.
    if (pipe == "no_secure_link") return kNoSecureLink;
    if (pipe == "disconnected") {
      pipe_was_down = true;
      if (!another_read(true)) return kNoService;
      continue;
    }
    if (pipe != "connected") return kStatusUnreadable;
    const std::string server = MemberText(status, "server");
    if (server == "connected") {
      // Logged in. With both drivers fine the library is ready as soon as
      // the account and computer records are in too: a command then finds
      // every remote device. CV_IsReady waits a little for them itself.
      const bool drivers = MemberText(status, "usb_driver") == "OK" &&
                           MemberText(status, "serial_driver") == "OK";
      if (!drivers || CV_IsReady() || !another_read(false)) return kLoggedIn;
      continue;
    }
    if (server == "login_required") return kLoginRequired;
    if (server != "disconnected") return kStatusUnreadable;
    if (!another_read(true)) return pipe_was_down ? kNoService : kNoCentralServer;
  }
}

void PrintServiceStatusError(std::FILE* out, int code) {
  if (code == kNoSecureLink) {
    Json::Value status;
    const std::string cause = ReadStatus(status) ? MemberText(status, "pipe_error") : "";
    std::fprintf(out, "ERROR: can't set up the secure link to the local service: %s\n",
                 Printable(cause.empty() ? "unknown cause" : cause).c_str());
    return;
  }
  const char* message = "ERROR: internal error: can't get status from library";
  switch (code) {
    case kLoggedIn: message = "ERROR: computer is logged in to central server"; break;
    case kNoService: message = "ERROR: can't connect to local service"; break;
    case kServiceBusy:
      message = "ERROR: local service is busy: taken by some other application";
      break;
    case kLoginRequired: message = "ERROR: need to login to central server"; break;
    case kNoCentralServer: message = "ERROR: no connection to central server"; break;
    case kUserUnknown: message = "ERROR: the local service could not identify your user"; break;
    default: break;
  }
  std::fprintf(out, "%s\n", message);
}

bool IsPipeConnected(std::FILE* out) {
  WaitServiceStatus(Waits().pipe_probe_ms);
  char* raw = nullptr;
  if (CV_GetStatus(&raw) == 0) {
    TakeLibraryText(raw);
    std::fputs("ERROR: Unable to read status from library\n", out);
    return true;
  }
  Json::Value status;
  if (!ParseLibraryJson(TakeLibraryText(raw), status) || !status.isObject()) {
    std::fputs("ERROR: Unable to parse status json\n", out);
    return true;
  }
  return MemberText(status, "pipe") == "connected";
}

}  // namespace corvane::cli
