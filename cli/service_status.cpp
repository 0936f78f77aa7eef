#include "cli/service_status.h"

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
  if (CV_IsReady()) return kLoggedIn;
  const int poll = Waits().status_poll_ms > 0 ? Waits().status_poll_ms : 100;
  const int polls = timeout_ms / poll;
  int retries = 1;
  int pause = timeout_ms;
  if (polls > 0) {
    pause = timeout_ms / polls;
    retries = polls + (polls * pause < timeout_ms ? 1 : 0);
  }
  bool pipe_was_down = false;
  for (;;) {
    Json::Value status;
    if (!ReadStatus(status)) return kStatusUnreadable;
    const std::string pipe = MemberText(status, "pipe");
    if (pipe == "busy") return kServiceBusy;
    if (pipe == "user_unknown") return kUserUnknown;
    if (pipe == "disconnected") {
      if (retries-- <= 0) return kNoService;
      pipe_was_down = true;
      SleepMs(pause);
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
      if (!drivers || CV_IsReady() || retries-- <= 0) return kLoggedIn;
      continue;
    }
    if (server == "login_required") return kLoginRequired;
    if (server != "disconnected") return kStatusUnreadable;
    if (retries-- <= 0) return pipe_was_down ? kNoService : kNoCentralServer;
    SleepMs(pause);
  }
}

void PrintServiceStatusError(std::FILE* out, int code) {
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
