// The device, invite and settings commands of LibraryOperations.
#include <cctype>
#include <functional>
#include <string>

#include <json/writer.h>

#include "cli/async_command.h"
#include "cli/cli_waits.h"
#include "cli/device_alias.h"
#include "cli/library_operations.h"
#include "cli/library_text.h"
#include "cli/password_prompt.h"
#include "cli/service_status.h"
#include "control/cv_api.h"
#include "core/json_text.h"

namespace corvane::cli {

namespace {

// {"compress": word, "reconnect": "true"/"false"}, each only when given.
Json::Value ConnectParameters(const std::string& compression, int reconnect) {
  // Starting from an object keeps the text a JSON object even when neither option is given; a
  // default value would be null. A negative reconnect means not given, while 0 and 1 become the
  // texts "false" and "true", not JSON booleans.
  Json::Value parameters(Json::objectValue);
  if (!compression.empty()) parameters["compress"] = compression;
  if (reconnect >= 0) parameters["reconnect"] = reconnect != 0 ? "true" : "false";
  return parameters;
}

// Stands in for a typed password while the rest of the settings are written.
constexpr const char* kPasswordSlot = "@password@";

void AppendJsonString(const std::string& value, SecretText& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  text.Append('"');
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text.Append('\\');
      text.Append(c);
    } else if (byte < 0x20) {
      for (const char e : {'\\', 'u', '0', '0'}) text.Append(e);
      text.Append(kHex[byte >> 4]);
      text.Append(kHex[byte & 0xf]);
    } else {
      text.Append(c);
    }
  }
  text.Append('"');
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The account's e-mail; false after its message.
bool ReadAccountEmail(std::FILE* out, std::string& email) {
  char* raw = nullptr;
  const int found = CV_GetAccountEmail(&raw);
  // Taken before the result is checked, so a text handed out along with a failure is freed as
  // well. The other readers below keep the same order.
  email = TakeLibraryText(raw);
  if (found != 0) return true;
  std::fputs("ERROR: Unable to get email from library\n", out);
  return false;
}

// Status wait, then the device; false after the message of either.
bool LoggedInDevice(std::FILE* out, const std::string& id_device, ResolvedDevice& device) {
  // The device list is asked for only once the status wait has succeeded. Whichever step fails has
  // already printed its message, so callers just return 1.
  return NeedLoggedIn(out, Waits().command_status_ms) && ResolveDeviceId(out, id_device, device);
}

// Status wait, the device, the library, then the command `start` sends for
// the device; 1 after the message of the step that failed.
int RunDeviceCommand(std::FILE* out, const std::string& id_device,
                     const std::function<int(const ResolvedDevice&)>& start) {
  ResolvedDevice device;
  if (!LoggedInDevice(out, id_device, device)) return 1;
  // The library is started before the command is sent: the result comes as an event, and starting
  // also empties the result slot, so doing it after the send could throw away a quick answer.
  if (!StartLibraryOrReport(out)) return 1;
  return AwaitCommand(
      out, [&] { return start(device); }, Waits().command_result_ms, kCommonMessages);
}

}  // namespace

// A missing record or unreadable JSON counts as not connected. ConnectDevice then goes on and
// leaves the verdict to the library, while ChangeConnectionParams stops.
bool IsDeviceConnected(const std::string& id_comp, const std::string& id_device) {
  char* raw = nullptr;
  const int found = CV_GetDeviceInfo(id_comp.c_str(), id_device.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  Json::Value record;
  if (found == 0 || !ParseLibraryJson(text, record) || !record.isObject()) return false;
  return MemberText(record, "status") == "shared" && record.isMember("connect_info");
}

bool LocalDriversOk() {
  // A ready library settles the question without reading the status. Otherwise "usb_driver" must
  // be exactly "OK"; an absent member reads as empty text and gives false.
  if (CV_IsReady()) return true;
  char* raw = nullptr;
  const int found = CV_GetStatus(&raw);
  const std::string text = TakeLibraryText(raw);
  Json::Value status;
  if (found == 0 || !ParseLibraryJson(text, status) || !status.isObject()) return false;
  return MemberText(status, "usb_driver") == "OK";
}

int LibraryOperations::ConnectDevice(const std::string& id_device, const std::string& compression,
                                     int reconnect) {
  ResolvedDevice device;
  if (!LoggedInDevice(out_, id_device, device)) return 1;
  if (!StartLibraryOrReport(out_)) return 1;
  if (IsDeviceConnected(device.id_comp, device.id_device)) {
    std::fputs("ERROR: device is already connected.\n", out_);
    return 1;
  }
  const std::string parameters = Core::JsonCompact(ConnectParameters(compression, reconnect));
  std::string word;
  const int result = AwaitCommand(
      out_,
      [&] {
        return CV_ConnectDeviceAsync(device.id_comp.c_str(), device.id_device.c_str(),
                                     parameters.c_str(), -1);
      },
      Waits().connect_result_ms, kCommonMessages, &word);
  // The word comes back through AwaitCommand's last argument and does not say which side lacks the
  // drivers. The local check decides: if this computer's are in place, the remote one is named.
  // The hint leaves the return value alone.
  if (word == "no_driver") {
    std::fputs(LocalDriversOk()
                   ? "Remote computer does not have virtual USB/COM drivers installed.\n"
                   : "Local computer does not have virtual USB/COM drivers installed.\n",
               out_);
  }
  return result;
}

int LibraryOperations::DisconnectDevice(const std::string& id_device) {
  // The resolved pair, not the typed alias, goes to the library: for "41-59" it gets computer id
  // 41 and the full id of the matching device.
  return RunDeviceCommand(out_, id_device, [](const ResolvedDevice& device) {
    return CV_DisconnectDeviceAsync(device.id_comp.c_str(), device.id_device.c_str(), -1);
  });
}

int LibraryOperations::ForgetConnection(const std::string& id_device) {
  return RunDeviceCommand(out_, id_device, [](const ResolvedDevice& device) {
    return CV_ForgetConnectionAsync(device.id_comp.c_str(), device.id_device.c_str(), -1);
  });
}

int LibraryOperations::LockDevice(const std::string& id_device, bool lock) {
  return RunDeviceCommand(out_, id_device, [lock](const ResolvedDevice& device) {
    return CV_LockDeviceAsync(device.id_comp.c_str(), device.id_device.c_str(), lock ? 1 : 0, -1);
  });
}

int LibraryOperations::SetDeviceDescription(const std::string& id_device,
                                            const std::string& description) {
  // Capturing by reference is enough: RunDeviceCommand waits for the outcome before it returns, so
  // the description outlives the lambda. The text goes out as given, even when empty.
  return RunDeviceCommand(out_, id_device, [&description](const ResolvedDevice& device) {
    return CV_SetDeviceDescriptionAsync(device.id_comp.c_str(), device.id_device.c_str(),
                                        description.c_str(), -1);
  });
}

int LibraryOperations::ChangeConnectionParams(const std::string& id_device,
                                              const Json::Value& parameters) {
  ResolvedDevice device;
  if (!LoggedInDevice(out_, id_device, device)) return 1;
  // The reverse of ConnectDevice's check. It stands before the library start, so a refusal leaves
  // event delivery untouched.
  if (!IsDeviceConnected(device.id_comp, device.id_device)) {
    std::fputs("ERROR: device is not connected.\n", out_);
    return 1;
  }
  if (!StartLibraryOrReport(out_)) return 1;
  const std::string text = Core::JsonCompact(parameters);
  return AwaitCommand(
      out_,
      [&] {
        return CV_ChangeConnectionParametersAsync(device.id_comp.c_str(),
                                                  device.id_device.c_str(), text.c_str(), -1);
      },
      Waits().command_result_ms, kCommonMessages);
}

int LibraryOperations::SendInvite(const std::string& id_device, const std::string& email) {
  ResolvedDevice device;
  if (!LoggedInDevice(out_, id_device, device)) return 1;
  if (!StartLibraryOrReport(out_)) return 1;
  char* raw = nullptr;
  const int found = CV_GetDeviceInfo(device.id_comp.c_str(), device.id_device.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: device not found\n", out_);
    return 1;
  }
  Json::Value record;
  if (!ParseLibraryJson(text, record) || !record.isObject()) {
    std::fputs("ERROR: failed to parse info about device\n", out_);
    return 1;
  }
  // Only a JSON true counts; a missing member, the text "true" or the number 1 lets the invite go
  // on to the next check.
  if (MemberTrue(record, "locked")) {
    std::fputs("ERROR: device locked\n", out_);
    return 1;
  }
  std::string own;
  if (!ReadAccountEmail(out_, own)) return 1;
  // Letter case is ignored, so the account's own address typed in capitals is still recognised.
  if (SameIgnoringCase(email, own)) {
    std::fputs("ERROR: Unable to send invite to yourself\n", out_);
    return 1;
  }
  return AwaitCommand(
      out_,
      [&] {
        return CV_MakeInviteAsync(device.id_comp.c_str(), device.id_device.c_str(), email.c_str(),
                                  -1);
      },
      Waits().command_result_ms, kCommonMessages);
}

int LibraryOperations::AcceptInvite(const std::string& id_invite) {
  if (!NeedLoggedIn(out_, Waits().command_status_ms)) return 1;
  std::string own;
  if (!ReadAccountEmail(out_, own)) return 1;
  char* raw = nullptr;
  const int found = CV_GetInviteInfo(id_invite.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: invite not found\n", out_);
    return 1;
  }
  Json::Value invite;
  if (!ParseLibraryJson(text, invite) || !invite.isObject()) {
    std::fputs("ERROR: failed to parse info about device\n", out_);
    return 1;
  }
  // An invite that came from this account is meant for somebody else, so it is refused before the
  // library is started.
  if (MemberText(invite, "from") == own) {
    std::fputs("ERROR: can't accept invite sent to other account\n", out_);
    return 1;
  }
  if (!StartLibraryOrReport(out_)) return 1;
  return AwaitCommand(
      out_, [&] { return CV_AcceptInviteAsync(id_invite.c_str(), -1); },
      Waits().command_result_ms, kCommonMessages);
}

int LibraryOperations::DeleteInvite(const std::string& id_invite) {
  if (!NeedLoggedIn(out_, Waits().command_status_ms)) return 1;
  char* raw = nullptr;
  const int found = CV_GetInviteInfo(id_invite.c_str(), &raw);
  // Only the existence of the invite matters, yet the text still has to be taken, or its buffer
  // would leak.
  TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: invite not found\n", out_);
    return 1;
  }
  if (!StartLibraryOrReport(out_)) return 1;
  return AwaitCommand(
      out_, [&] { return CV_DelInviteAsync(id_invite.c_str(), -1); }, Waits().command_result_ms,
      kCommonMessages);
}

int LibraryOperations::SetProxySettings(const Json::Value& settings) {
  // Asks only for the connection to the local service, not for a logged-in account as the device
  // and invite commands do.
  if (!IsPipeConnected(out_)) {
    std::fputs("ERROR: no connection to local service. Check output of `status` command.\n",
               out_);
    return 1;
  }
  // A typed password never sits in a JSON value: it joins the text last,
  // in a buffer that is wiped.
  const Json::Value& given = settings["proxy_auth"]["proxy_passwd"];
  // Reading through const values adds no members: an absent "proxy_auth" gives null, which is not
  // a string, so no prompt follows.
  const bool prompt = given.isString() && given.asString() == "-";
  SecretText typed;
  if (prompt) {
    PromptPassword(out_, in_fd_, typed);
    if (IsUnusablePassword(typed.Text())) {
      std::fputs("ERROR: password should not contain spaces.\n", out_);
      return 1;
    }
  }
  SecretText text;
  if (prompt) {
    // The JSON writer sees only the placeholder, never the typed password. Its text is copied up
    // to the slot, then comes the escaped password, then the rest. The slot includes its quotes
    // because AppendJsonString writes its own: "proxy_passwd":"@password@" with a typed a"b ends
    // as "proxy_passwd":"a\"b".
    Json::Value filled = settings;
    filled["proxy_auth"]["proxy_passwd"] = kPasswordSlot;
    const std::string compact = Core::JsonCompact(filled);
    const std::string slot = std::string("\"") + kPasswordSlot + "\"";
    // The slot was written just above and holds no character that JSON must escape, so it is
    // found; the copy loops rely on that.
    const size_t at = compact.find(slot);
    for (size_t i = 0; i < at; ++i) text.Append(compact[i]);
    AppendJsonString(typed.Text(), text);
    for (size_t i = at + slot.size(); i < compact.size(); ++i) text.Append(compact[i]);
  } else {
    for (const char c : Core::JsonCompact(settings)) text.Append(c);
  }
  if (!StartLibraryOrReport(out_)) return 1;
  return AwaitCommand(
      out_, [&] { return CV_SetProxySettingsAsync(text.Text().c_str(), -1); },
      Waits().command_result_ms, kCommonMessages);
}

int LibraryOperations::GetProxySettings() {
  char* raw = nullptr;
  const int found = CV_GetProxySettings(&raw, -1);
  const std::string text = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("Can't read proxy settings from library\n", out_);
    return 1;
  }
  Json::Value settings;
  if (!ParseLibraryJson(text, settings) || !settings.isObject()) {
    std::fputs("ERROR: Unable to parse json with proxy settings\n", out_);
    return 1;
  }
  // The inner value must be known to be an object before isMember may be called on it. The mask
  // goes only over an existing member, so settings without a password gain none, and its fixed
  // five stars do not give away the length.
  if (settings.isMember("proxy_auth") && settings["proxy_auth"].isObject() &&
      settings["proxy_auth"].isMember("proxy_passwd"))
    settings["proxy_auth"]["proxy_passwd"] = "*****";
  // The writer escapes control characters itself.
  std::fputs(Json::StyledWriter().write(settings).c_str(), out_);
  return 0;
}

int LibraryOperations::ShowDefaultConnectParameters() {
  char* raw = nullptr;
  const int found = CV_GetDefaultConnectParameters(&raw);
  const std::string text = TakeLibraryText(raw);
  if (found == 0) {
    std::fputs("ERROR: Can't read default compression.\n", out_);
    return 1;
  }
  Json::Value parameters;
  if (!ParseLibraryJson(text, parameters) || !parameters.isObject()) {
    std::fputs("ERROR: Can't parse default compression.\n", out_);
    return 1;
  }
  // A missing member and an empty text look alike here: both lead to the "no default" wording.
  const std::string compress = MemberText(parameters, "compress");
  const std::string reconnect = MemberText(parameters, "reconnect");
  std::fprintf(out_, "compression: %s\n",
               compress.empty() ? "no default compression set." : Printable(compress).c_str());
  std::fprintf(out_, "auto reconnect: %s\n",
               reconnect.empty() ? "no default reconnect option set."
                                 : Printable(reconnect).c_str());
  return 0;
}

int LibraryOperations::SetDefaultConnectParameters(const std::string& compression, int reconnect) {
  // Options not given are left out: "bestsize" with -1 sends only the "compress" member. The call
  // answers directly, so there is no library start and no wait for a result event.
  const std::string text = Core::JsonCompact(ConnectParameters(compression, reconnect));
  if (CV_SetDefaultConnectParameters(text.c_str()) != 0) {
    std::fputs("default connect parameters have been changed.\n", out_);
    return 0;
  }
  std::fputs("ERROR: can't set default connect parameters.\n", out_);
  return 1;
}

}  // namespace corvane::cli
