// The account and status commands of LibraryOperations.
#include <cstring>
#include <string>

#include "cli/async_command.h"
#include "cli/cli_waits.h"
#include "cli/command_result_slot.h"
#include "cli/library_operations.h"
#include "cli/library_text.h"
#include "cli/listings.h"
#include "cli/password_prompt.h"
#include "cli/service_status.h"
#include "control/cv_api.h"

namespace corvane::cli {

// Runs the account and status commands against the control library and prints each outcome to one
// stream, which the constructor also sets for event errors. Queries call the library directly and
// pass the returned text through TakeLibraryText before using it. Commands that change the login
// or a name wait for the service status first, then for the library's asynchronous result. Library
// text is passed through Printable before it is printed.
LibraryOperations::LibraryOperations(std::FILE* out, int in_fd) : out_(out), in_fd_(in_fd) {
  SetEventErrorOutput(out);
}

// Answers at once when the library is ready, else waits for a status and asks again. Failing that,
// it reads the status JSON and reports the pipe, then the server, then the USB driver.
int LibraryOperations::Status() {
  if (CV_IsReady()) {
    std::fputs("Computer logged in, all drivers are OK\n", out_);
    return 0;
  }
  // Lets the library learn the state; it may have become ready meanwhile.
  if (WaitServiceStatus(Waits().status_command_ms) == kLoggedIn && CV_IsReady()) {
    std::fputs("Computer logged in, all drivers are OK\n", out_);
    return 0;
  }
  char* raw = nullptr;
  if (CV_GetStatus(&raw) == 0) {
    // Also reached on failure, when raw may still be the null it started as.
    TakeLibraryText(raw);
    std::fputs("ERROR: Unable to read status from library\n", out_);
    return 1;
  }
  Json::Value status;
  // Valid JSON that is not an object, such as a bare number, is refused too, because members are
  // read from it below.
  if (!ParseLibraryJson(TakeLibraryText(raw), status) || !status.isObject()) {
    std::fputs("ERROR: Unable to parse status json\n", out_);
    return 1;
  }
  const std::string pipe = MemberText(status, "pipe");
  // A busy or disconnected pipe is an answer to the question asked, so it returns 0; the unknown
  // user and missing secure link cases return 1.
  if (pipe == "busy") {
    std::fputs("Service pipe is busy: taken by some other client.\n", out_);
    return 0;
  }
  if (pipe == "disconnected") {
    std::fputs("Service is not responding or disabled.\n", out_);
    return 0;
  }
  if (pipe == "user_unknown") {
    PrintServiceStatusError(out_, kUserUnknown);
    return 1;
  }
  if (pipe == "no_secure_link") {
    PrintServiceStatusError(out_, kNoSecureLink);
    return 1;
  }
  // An unknown word is only reported; the server and driver are still looked at.
  if (pipe != "connected")
    std::fprintf(out_, "Unknown pipe to service status: %s\n", Printable(pipe).c_str());
  const std::string server = MemberText(status, "server");
  if (server == "connected") {
    std::fputs("Computer is logged in to central server.\n", out_);
  } else if (server == "disconnected") {
    std::fputs("Can't connect to central server. Check your internet connection.\n", out_);
  } else if (server == "login_required") {
    std::fputs("Login required in order to connect local computer to central server.\n", out_);
  } else if (server == "server_upgrade_required") {
    std::fputs(
        "Software is outdated.\n"
        "Please, upgrade your installed Corvane software to latest version in order to work "
        "with current version of Corvane server.\n",
        out_);
  } else {
    std::fprintf(out_, "Unknown status of central server: %s\n", Printable(server).c_str());
  }
  // Checked whatever the server state was. With "login_required" and a driver value other than
  // "OK", two messages are printed and the result is still 0.
  if (MemberText(status, "usb_driver") != "OK")
    std::fputs("USB driver installation problem. Re-install the software.\n", out_);
  return 0;
}

// Goes on only from kLoginRequired, so a computer already logged in is turned away as well. The
// password is asked for last, after the state, the email and the library start have passed.
int LibraryOperations::Login(const std::string& email) {
  const int code = WaitServiceStatus(Waits().login_status_ms);
  if (code != kLoginRequired) {
    PrintServiceStatusError(out_, code);
    return 1;
  }
  // Only an empty text or a space is caught here: "a b@c" is refused, while "abc" goes on to the
  // library.
  if (email.empty() || email.find(' ') != std::string::npos) {
    std::fprintf(out_, "ERROR: invalid email: \"%s\"\n", Printable(email).c_str());
    return 1;
  }
  if (!StartLibraryOrReport(out_)) return 1;
  SecretText password;
  PromptPassword(out_, in_fd_, password);
  if (IsUnusablePassword(password.Text())) {
    std::fputs("ERROR: password should not contain spaces.\n", out_);
    return 1;
  }
  // The lambda borrows email and password. That holds because AwaitCommand calls it before
  // returning and does not keep it. Failures from here give -1, the value in kLoginMessages, not
  // the 1 used above.
  return AwaitCommand(
      out_,
      [&] { return CV_LoginComputerAsync(email.c_str(), password.Text().c_str(), -1); },
      Waits().login_result_ms, kLoginMessages);
}

int LibraryOperations::SetComputerName(const std::string& id_comp, const std::string& name) {
  return RunAsyncCommand(
      out_, Waits().command_status_ms,
      [&] { return CV_SetComputerNameAsync(id_comp.c_str(), name.c_str(), -1); },
      Waits().command_result_ms);
}

// Two separate limits apply: one for the status wait, one for the command's result.
int LibraryOperations::Logout(const std::string& id_comp) {
  return RunAsyncCommand(
      out_, Waits().command_status_ms, [&] { return CV_LogoutComputerAsync(id_comp.c_str(), -1); },
      Waits().command_result_ms);
}

int LibraryOperations::WhoAmI() {
  // The email is asked for only once logged in; otherwise NeedLoggedIn has already printed the
  // reason.
  if (!NeedLoggedIn(out_, Waits().command_status_ms)) return 1;
  char* raw = nullptr;
  const int found = CV_GetAccountEmail(&raw);
  const std::string email = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: Unable to get email from library\n", out_);
    return 1;
  }
  std::fprintf(out_, "%s\n", Printable(email).c_str());
  return 0;
}

// Has no login check, so being logged out does not stop it.
int LibraryOperations::Version() {
  char* raw = nullptr;
  const int found = CV_GetLibraryVersion(&raw);
  const std::string version = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: Unable to get version from library\n", out_);
    return 1;
  }
  std::fprintf(out_, "%s\n", Printable(version).c_str());
  return 0;
}

int LibraryOperations::ShowComputers(const std::string& scope, bool devices, bool verbose,
                                     bool invites, bool online, bool offline) {
  // The cli:: prefix is needed: inside the class the plain name finds this member and hides the
  // free function.
  return cli::ShowComputers(out_, scope, devices, verbose, invites, online, offline);
}

}  // namespace corvane::cli
