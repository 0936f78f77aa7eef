// The flat C API: argument checks, the lazy start, one call of the controller
// or the model, and results as integers or strdup copies. No exception
// crosses it.
#include "control/cv_api.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "core/json_text.h"
#include "core/platform.h"
#include "core/logging.h"
#include "net/json_text.h"

namespace corvane::control {

namespace {

// Stored and cleared along with the controller, but the entry points reach the model through the
// controller's GetModel(), so replacing this pointer alone would not change what they see.
std::shared_ptr<CDllModel> g_model;
// Read and replaced through the atomic shared_ptr functions; a plain access would race with
// CV_InitLibrary or CV_DeinitLibrary on another thread.
std::shared_ptr<CDllController> g_controller;

// Whole shared pointers: a call racing a replacement keeps the one it read.
std::shared_ptr<CDllController> Controller() { return std::atomic_load(&g_controller); }

}  // namespace

// The controller, started; empty before CV_InitLibrary.
std::shared_ptr<CDllController> EnsureStarted() {
  // This copy keeps the controller alive for the rest of the caller's work even if
  // CV_DeinitLibrary empties the global meanwhile. A controller that has started skips the mutex.
  auto controller = Controller();
  if (controller && !controller->IsStarted()) {
    static std::mutex start_mutex;  // the lazy start runs once
    std::lock_guard<std::mutex> lock(start_mutex);
    controller->Start();
  }
  return controller;
}

// Null and "" become the same here, so entry points that must tell them apart test the pointer
// first.
std::string ArgToString(const char* arg) { return arg ? std::string(arg) : std::string(); }

// Copies out whole or not at all: a failed copy leaves *out untouched.
int CopyStringOut(const std::string& text, char** out) {
  // Returns 1 when a copy was handed out, 0 without a target or memory. The copy is strdup's, so
  // the receiver owns it and releases it with free(). It ends at the first NUL byte of the text.
  if (!out) return 0;
  char* copy = ::strdup(text.c_str());
  if (!copy) return 0;
  *out = copy;
  return 1;
}

int CopyJsonOut(const Json::Value& value, char** out) {
  if (!out) return 0;
  return CopyStringOut(JSON::ValueToString(value) + "\n", out);
}

// A compact JSON text from the model, with the line feed every handed-out
// text ends with.
std::string WithLineFeed(std::string text) {
  // Empty stays empty, since a lone line feed would look like a result. "[]" becomes "[]\n", and
  // "[]\n" is left as it is.
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

// Callers of the C API read 0 as refused, so a negative result must not reach them looking like a
// command id.
int ClampResult(int result) { return result < 0 ? 0 : result; }

// The alias "local" is answered without a model. A real node id needs the model to compare it, so
// without one such an id counts as not local, even if it is this node's.
bool IsLocal(const std::shared_ptr<CDllController>& controller, const std::string& comp) {
  if (comp == "local") return true;
  const auto model = controller->GetModel();
  return model && model->IsLocal(comp);
}

// True when the caller runs on the work loop's thread, as an event callback does. CV_InitLibrary
// and CV_DeinitLibrary ask this first, since they would otherwise take the controller down from
// inside its own loop. Without a controller or a loop the answer is false.
bool OnLibraryThread() {
  const auto controller = Controller();
  const auto loop = controller ? controller->GetWorkLoop() : nullptr;
  return loop && loop->OnThread();
}

// Runs `body`; an exception becomes `failure` and one error line.
template <typename F>
int Guard(const char* tag, int failure, F&& body) noexcept {
  // Both handlers fall through to `failure`, which the entry point picks to match its own refusal
  // value: 0 for commands, -1 for list getters. An exception must not unwind into the C caller's
  // frames, so a new entry point that can throw needs this wrapper too.
  try {
    return body();
  } catch (const std::exception& e) {
    Core::Logging::Logger(tag, 0).Error("failed: %s", e.what());
  } catch (...) {
    Core::Logging::Logger(tag, 0).Error("failed");
  }
  return failure;
}

}  // namespace corvane::control

using namespace corvane;
using namespace corvane::control;

namespace {

Core::Logging::Logger Refusal(const char* signature) { return Core::Logging::Logger(signature, 0); }

// Settings of a device are changed on its own node only: true when `comp`
// names this node, else `refusal` is logged under `tag`.
bool LocalOrRefused(const std::shared_ptr<CDllController>& controller, ID_VAR comp,
                    const char* tag, const char* refusal) {
  if (IsLocal(controller, ArgToString(comp))) return true;
  Refusal(tag).Info("%s", refusal);
  return false;
}

// An empty text is valid and means no parameters: it gives a null value, which ConnectDeviceAsync
// treats as an empty object. A text that does not parse gives false, and the entry point returns
// 0.
bool ParseParams(const std::string& text, Json::Value& out) {
  if (text.empty()) {
    out = Json::Value();
    return true;
  }
  return JSON::StringToValue(text, out);
}

// An account token argument: present, not empty, at most 128 bytes.
bool TokenArgument(const char* tag, const char* token, std::string& key) {
  // Null and empty are refused without a log line. The length counts bytes: 128 passes, 129 is
  // refused, and the line logs the length but not the token.
  key = ArgToString(token);
  if (key.empty()) return false;
  if (key.size() > 128) {
    Refusal(tag).Info("error: token key is too long (%d).", static_cast<int>(key.size()));
    return false;
  }
  return true;
}

// An e-mail and password pair: both present and not empty.
bool CredentialArguments(const char* email, const char* password, std::string& mail,
                         std::string& secret) {
  mail = ArgToString(email);
  secret = ArgToString(password);
  return !mail.empty() && !secret.empty();
}

// A list getter's result: -1 without a filter; else the count, and the
// list (empty on failure) copied out when asked for.
int ListOut(const char* filter, char** out,
            const std::function<int(const std::string&, std::string&)>& get) {
  // A null filter is an error, while an empty one is passed on to the getter. With count 0 and
  // text "[]" the caller receives "[]\n" and 0; with a negative count it receives "" and that
  // count. Without `out` just the count is returned. A failed copy also gives -1, so a count never
  // comes with a missing list.
  if (!filter) return -1;
  std::string text;
  const int count = get(ArgToString(filter), text);
  if (out && !CopyStringOut(count < 0 ? std::string() : WithLineFeed(text), out)) return -1;
  return count;
}

// Expands to two statements and returns from the enclosing lambda, not from the API function. It
// therefore belongs at the top of a Guard body and cannot hang on an unbraced `if`. It also
// declares the `controller` that the rest of the body uses.
#define CV_START(failure)                                     \
  const auto controller = EnsureStarted();                   \
  if (!controller) return (failure)

}  // namespace

extern "C" {

// Makes a new model and controller but does not start them; that is left to the first call that
// goes through EnsureStarted. A repeated call replaces the pair. Being void, it shows a refusal or
// failure in the log alone.
void CV_InitLibrary(void) {
  Guard("void CV_InitLibrary()", 0, [] {
    if (OnLibraryThread()) {
      CV_LOGGER(0).Error("refused from the library's own callback");
      return 0;
    }
    auto model = std::make_shared<CDllModel>();
    auto controller = std::make_shared<CDllController>();
    std::atomic_store(&g_model, model);
    // Swapped in one step: calls from here on read the new controller, while a call already
    // holding the old one keeps it until it returns, so the old one may outlive the reset below.
    auto old = std::atomic_exchange(&g_controller, controller);
    old.reset();  // a started controller shuts down as it goes
    controller->AttachModel(model);
    return 0;
  });
}

void CV_DeinitLibrary(void) {
  Guard("void CV_DeinitLibrary()", 0, [] {
    if (OnLibraryThread()) {
      CV_LOGGER(0).Error("refused from the library's own callback");
      return 0;
    }
    // The global is emptied first, so later calls find no controller. Shutdown is called outright
    // because a racing call may still hold a reference, and then reset() alone would not end it. A
    // second call finds an empty pointer and skips this block.
    if (auto controller = std::atomic_exchange(&g_controller, std::shared_ptr<CDllController>())) {
      controller->Shutdown();
      controller.reset();
    }
    std::atomic_store(&g_model, std::shared_ptr<CDllModel>());
    return 0;
  });
}

int CV_SetEventCallback(CV_EVENT_CALLBACK callback) {
  return Guard("int CV_SetEventCallback(CV_EVENT_CALLBACK)", 0, [&] {
    // Uses Controller() and not CV_START, so that the callback is in place before the lazy start;
    // the other order could miss events raised while starting. CV_EnableEvents keeps the same
    // order for its switch.
    const auto controller = Controller();
    if (!controller) return 0;
    controller->SetEventCallback(callback);
    EnsureStarted();
    return 1;
  });
}

int CV_EnableEvents(int on) {
  return Guard("int CV_EnableEvents(int)", 0, [&] {
    const auto controller = Controller();
    if (!controller) return 0;
    controller->EnableEvents(on != 0);
    EnsureStarted();
    return 1;
  });
}

int CV_GetEventsEnabled(void) {
  return Guard("int CV_GetEventsEnabled()", 0, [&] {
    CV_START(0);
    return controller->GetEventsEnabled() ? 1 : 0;
  });
}

int CV_GetEvents(int max, char** out) {
  return Guard("int CV_GetEvents(int, char**)", 0, [&] {
    CV_START(0);
    // An empty queue gives 0 and leaves *out alone. With events waiting, `max` 0 works as a probe:
    // it answers 1 and "[]" without calling the controller's GetEvents.
    if (controller->Events()->Size() == 0) return 0;
    if (max == 0) {
      if (out) CopyStringOut("[]\n", out);
      return 1;
    }
    const std::string text = controller->GetEvents(max);
    if (text.empty()) return 0;
    if (out) CopyStringOut(text, out);
    return 1;
  });
}

int CV_IsCommandRunning(int command_id) {
  return Guard("int CV_IsCommandRunning(int)", 0, [&] {
    CV_START(0);
    return controller->IsCommandRunning(command_id) ? 1 : 0;
  });
}

int CV_ConnectDeviceAsync(ID_VAR comp, ID_VAR dev, STR_VAR params_json, int timeout) {
  return Guard("int CV_ConnectDeviceAsync(ID_VAR, ID_VAR, STR_VAR, int)", 0, [&] {
    CV_START(0);
    if (!comp || !dev || !params_json) return 0;
    Json::Value params;
    // A null text was refused above, but "" is accepted and leaves the choice to the defaults: ""
    // with the device "COM/3" asks for a connection with compression "no".
    if (!ParseParams(ArgToString(params_json), params)) return 0;
    return ClampResult(
        controller->ConnectDeviceAsync(ArgToString(comp), ArgToString(dev), params, timeout));
  });
}

int CV_DisconnectDeviceAsync(ID_VAR comp, ID_VAR dev, int timeout) {
  return Guard("int CV_DisconnectDeviceAsync(ID_VAR, ID_VAR, int)", 0, [&] {
    CV_START(0);
    if (!comp || !dev) return 0;
    return ClampResult(
        controller->DisconnectDeviceAsync(ArgToString(comp), ArgToString(dev), timeout));
  });
}

int CV_ChangeConnectionParametersAsync(ID_VAR comp, ID_VAR dev, STR_VAR params_json,
                                       int timeout) {
  return Guard("int CV_ChangeConnectionParametersAsync(ID_VAR, ID_VAR, STR_VAR, int)", 0, [&] {
    CV_START(0);
    if (!comp || !dev || !params_json) return 0;
    Json::Value params;
    if (!ParseParams(ArgToString(params_json), params)) return 0;
    return ClampResult(controller->ChangeConnectionParametersAsync(ArgToString(comp),
                                                                   ArgToString(dev), params,
                                                                   timeout));
  });
}

int CV_ForgetConnectionAsync(ID_VAR comp, ID_VAR dev, int timeout) {
  return Guard("int CV_ForgetConnectionAsync(ID_VAR, ID_VAR, int)", 0, [&] {
    CV_START(0);
    if (!comp || !dev) return 0;
    return ClampResult(
        controller->ForgetConnectionAsync(ArgToString(comp), ArgToString(dev), timeout));
  });
}

int CV_MakeInviteAsync(ID_VAR comp, ID_VAR dev, ID_VAR email, int timeout) {
  static const char* const kTag = "int CV_MakeInviteAsync(ID_VAR, ID_VAR, ID_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    if (!comp || !dev || !email) return 0;
    const std::string mail = ArgToString(email);
    if (mail.empty()) {
      Refusal(kTag).Info("empty email");
      return 0;
    }
    // Counts bytes, not characters: 255 passes, 256 is refused. The name and description checks
    // below write the same bound as `>= 256`.
    if (mail.size() > 255) {
      Refusal(kTag).Info("error: email is too long.");
      return 0;
    }
    return ClampResult(
        controller->AddInviteAsync(ArgToString(comp), ArgToString(dev), mail, timeout));
  });
}

int CV_DelInviteAsync(ID_VAR invite, int timeout) {
  return Guard("int CV_DelInviteAsync(ID_VAR, int)", 0, [&] {
    CV_START(0);
    if (!invite) return 0;
    return ClampResult(controller->DelInviteAsync(ArgToString(invite), timeout));
  });
}

int CV_AcceptInviteAsync(ID_VAR invite, int timeout) {
  return Guard("int CV_AcceptInviteAsync(ID_VAR, int)", 0, [&] {
    CV_START(0);
    if (!invite) return 0;
    return ClampResult(controller->AcceptInviteAsync(ArgToString(invite), timeout));
  });
}

int CV_SetComportNameAsync(ID_VAR comp, STR_VAR dev, STR_VAR name, int timeout) {
  static const char* const kTag = "int CV_SetComportNameAsync(ID_VAR, STR_VAR, STR_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    if (!comp || !dev || !name) return 0;
    const std::string id = ArgToString(comp);
    // The reverse of LocalOrRefused: this setting is for devices of other computers. The check
    // covers both "local" and this node's real id, and the controller relies on it, as it does not
    // resolve the alias.
    if (IsLocal(controller, id)) {
      Refusal(kTag).Info("error: attempt to set_comport_name for local device");
      return 0;
    }
    return ClampResult(
        controller->SetComportNameAsync(id, ArgToString(dev), ArgToString(name), timeout));
  });
}

int CV_SetComputerNameAsync(ID_VAR comp, STR_VAR name, int timeout) {
  static const char* const kTag = "int CV_SetComputerNameAsync(ID_VAR, STR_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    if (!comp || !name) return 0;
    const std::string id = ArgToString(comp), text = ArgToString(name);
    // "local" gets through here, since the controller replaces it with the node id. Empty texts
    // are refused, unlike in CV_SetDeviceDescriptionAsync, where an empty description is passed
    // on.
    if (id.empty() || text.empty()) return 0;
    if (text.size() >= 256) {
      Refusal(kTag).Info("error: new computer name is too long.");
      return 0;
    }
    return ClampResult(controller->SetComputerNameAsync(id, text, timeout));
  });
}

int CV_LogoutComputerAsync(ID_VAR comp, int timeout) {
  return Guard("int CV_LogoutComputerAsync(ID_VAR, int)", 0, [&] {
    CV_START(0);
    if (!comp) return 0;
    const std::string id = ArgToString(comp);
    if (id.empty()) return 0;
    return ClampResult(controller->LogoutComputerAsync(id, timeout));
  });
}

int CV_SetProxySettingsAsync(STR_VAR settings_json, int timeout) {
  return Guard("int CV_SetProxySettingsAsync(STR_VAR, int)", 0, [&] {
    CV_START(0);
    if (!settings_json) return 0;
    Json::Value settings;
    // Parsed directly and not through ParseParams, so the rule that an empty text means no
    // parameters does not apply here.
    if (!JSON::StringToValue(ArgToString(settings_json), settings)) return 0;
    return ClampResult(controller->SetProxySettingsAsync(settings, timeout));
  });
}

int CV_SetDeviceDescriptionAsync(ID_VAR comp, STR_VAR dev, STR_VAR description, int timeout) {
  static const char* const kTag =
      "int CV_SetDeviceDescriptionAsync(ID_VAR, STR_VAR, STR_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    if (!comp || !dev || !description) return 0;
    // `comp` serves this check alone and is not passed on. Without it, a request meant for another
    // computer would be applied to the local device with the same id.
    if (!LocalOrRefused(controller, comp, kTag,
                        "error: attempt to change device description for non-local device"))
      return 0;
    const std::string text = ArgToString(description);
    if (text.size() >= 256) {
      Refusal(kTag).Info("error: new device description is too long.");
      return 0;
    }
    return ClampResult(controller->SetDeviceDescriptionAsync(ArgToString(dev), text, timeout));
  });
}

int CV_LockDeviceAsync(ID_VAR comp, STR_VAR dev, CV_BOOL lock, int timeout) {
  static const char* const kTag = "int CV_LockDeviceAsync(ID_VAR, STR_VAR, CV_BOOL, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    if (!comp || !dev) return 0;
    if (!LocalOrRefused(controller, comp, kTag,
                        "error: attempt to lock/unlock device for non-local device"))
      return 0;
    return ClampResult(controller->LockDeviceAsync(ArgToString(dev), lock != 0, timeout));
  });
}

int CV_SetDisconnectTimeoutAsync(ID_VAR comp, STR_VAR dev, int disconnect_timeout, int timeout) {
  static const char* const kTag = "int CV_SetDisconnectTimeoutAsync(ID_VAR, STR_VAR, int, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    if (!comp || !dev) return 0;
    if (!LocalOrRefused(controller, comp, kTag,
                        "error: attempt to lock/unlock device for non-local device"))
      return 0;
    // The two numbers are easy to swap: `disconnect_timeout` is the value being set for the
    // device, `timeout` belongs to the command itself.
    return ClampResult(
        controller->SetDisconnectTimeoutAsync(ArgToString(dev), disconnect_timeout, timeout));
  });
}

int CV_ChatOpenToNodeAsync(ID_VAR comp, int timeout) {
  return Guard("int CV_ChatOpenToNodeAsync(ID_VAR, int)", 0, [&] {
    CV_START(0);
    if (!comp) return 0;
    return ClampResult(controller->ChatOpenToNodeAsync(ArgToString(comp), timeout));
  });
}

int CV_ChatSendMessage(ID_VAR comp, ID_VAR msg_id, STR_VAR text) {
  return Guard("int CV_ChatSendMessage(ID_VAR, ID_VAR, STR_VAR)", 0, [&] {
    CV_START(0);
    if (!comp || !msg_id || !text) return 0;
    // Null pointers are refused above; empty texts and the alias "local" are refused in the
    // controller.
    return ClampResult(
        controller->ChatSendMessage(ArgToString(comp), ArgToString(msg_id), ArgToString(text)));
  });
}

int CV_ChatSendAck(ID_VAR comp, ID_VAR msg_id, STR_VAR status) {
  return Guard("int CV_ChatSendAck(ID_VAR, ID_VAR, STR_VAR)", 0, [&] {
    CV_START(0);
    if (!comp || !msg_id || !status) return 0;
    return ClampResult(
        controller->ChatSendAck(ArgToString(comp), ArgToString(msg_id), ArgToString(status)));
  });
}

int CV_DisconnectAllAsync(void) {
  return Guard("int CV_DisconnectAllAsync()", 0, [&] {
    CV_START(0);
    return ClampResult(controller->DisconnectAllAsync());
  });
}

int CV_LoginComputerAsync(STR_VAR email, STR_VAR password, int timeout) {
  static const char* const kTag = "int CV_LoginComputerAsync(STR_VAR, STR_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    std::string mail, secret;
    if (!CredentialArguments(email, password, mail, secret)) return 0;
    // Lengths are checked here, in bytes, and spaces later in CheckEmailPasswd. The log line names
    // neither value.
    if (mail.size() > 255 || secret.size() > 128) {
      Refusal(kTag).Info("error: email or password is too long.");
      return 0;
    }
    return controller->LoginComputerAsync(mail, secret, timeout);
  });
}

int CV_LoginComputerByTokenAsync(STR_VAR token, int timeout) {
  static const char* const kTag = "int CV_LoginComputerByTokenAsync(STR_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    std::string key;
    if (!TokenArgument(kTag, token, key)) return 0;
    return ClampResult(controller->LoginComputerByTokenAsync(key, timeout));
  });
}

int CV_ResetAllComputersAsync(STR_VAR email, STR_VAR password, int timeout) {
  return Guard("int CV_ResetAllComputersAsync(STR_VAR, STR_VAR, int)", 0, [&] {
    CV_START(0);
    std::string mail, secret;
    if (!CredentialArguments(email, password, mail, secret)) return 0;
    return ClampResult(controller->ResetAllComputersAsync(mail, secret, timeout));
  });
}

int CV_ResetAllComputersByTokenAsync(STR_VAR token, int timeout) {
  static const char* const kTag = "int CV_ResetAllComputersByTokenAsync(STR_VAR, int)";
  return Guard(kTag, 0, [&] {
    CV_START(0);
    std::string key;
    if (!TokenArgument(kTag, token, key)) return 0;
    return ClampResult(controller->ResetAllComputersByTokenAsync(key, timeout));
  });
}

int CV_GetServerVersionAsync(int timeout) {
  return Guard("int CV_GetServerVersionAsync(int)", 0, [&] {
    CV_START(0);
    return ClampResult(controller->GetServerVersionAsync(timeout));
  });
}

int CV_GetComputerList(ID_VAR filter, char** out) {
  // The failure value is -1 because 0 is a real answer here: a list without entries.
  return Guard("int CV_GetComputerList(ID_VAR, char**)", -1, [&] {
    CV_START(-1);
    return ListOut(filter, out, [&](const std::string& f, std::string& text) {
      return controller->GetComputerList(f, text);
    });
  });
}

int CV_GetInviteList(ID_VAR filter, char** out) {
  return Guard("int CV_GetInviteList(ID_VAR, char**)", -1, [&] {
    CV_START(-1);
    return ListOut(filter, out, [&](const std::string& f, std::string& text) {
      return controller->GetInviteList(f, text);
    });
  });
}

int CV_GetInviteInfo(ID_VAR invite, char** out) {
  return Guard("int CV_GetInviteInfo(ID_VAR, char**)", 0, [&] {
    CV_START(0);
    if (!invite) return 0;
    std::string text;
    // Without `out` this is a plain existence test: 1 when the invite has a text, else 0.
    // CV_GetComputerInfo and CV_GetDeviceInfo treat a null `out` the same way.
    if (!controller->GetInviteInfo(ArgToString(invite), text) || text.empty()) return 0;
    return out ? CopyStringOut(WithLineFeed(text), out) : 1;
  });
}

int CV_GetComputerInfo(ID_VAR comp, char** out) {
  return Guard("int CV_GetComputerInfo(ID_VAR, char**)", 0, [&] {
    CV_START(0);
    if (!comp) return 0;
    const std::string id = ArgToString(comp);
    std::string text;
    const bool got = IsLocal(controller, id) ? controller->GetLocalComputerInfo(text)
                                             : controller->GetComputerInfo(id, text);
    if (!got || text.empty()) return 0;
    return out ? CopyStringOut(WithLineFeed(text), out) : 1;
  });
}

int CV_GetDeviceList(ID_VAR comp, char** out) {
  return Guard("int CV_GetDeviceList(ID_VAR, char**)", -1, [&] {
    CV_START(-1);
    if (!comp) return -1;
    const std::string id = ArgToString(comp);
    std::string text;
    const int count = IsLocal(controller, id) ? controller->GetLocalDeviceList(text)
                                              : controller->GetDeviceList(id, text);
    // A failed getter may leave part of a text behind, so it is cleared. The caller then gets ""
    // and -1, and still owns that empty copy. A missing text also turns a count of 0 into -1, so
    // an empty list must arrive as a text such as "[]" to be reported as 0.
    if (count < 0) text.clear();
    if (out && !CopyStringOut(WithLineFeed(text), out)) return -1;
    return text.empty() ? -1 : count;
  });
}

int CV_GetDeviceInfo(ID_VAR comp, ID_VAR dev, char** out) {
  return Guard("int CV_GetDeviceInfo(ID_VAR, ID_VAR, char**)", 0, [&] {
    CV_START(0);
    if (!comp || !dev) return 0;
    const std::string id = ArgToString(comp);
    std::string text;
    const bool got = IsLocal(controller, id)
                         ? controller->GetLocalDeviceInfo(ArgToString(dev), text)
                         : controller->GetDeviceInfo(id, ArgToString(dev), text);
    if (!got || text.empty()) return 0;
    return out ? CopyStringOut(WithLineFeed(text), out) : 1;
  });
}

int CV_GetProxySettings(char** out, int wait_ms) {
  return Guard("int CV_GetProxySettings(char**, int)", 0, [&] {
    CV_START(0);
    // Tested before the controller is asked, so that a call with nowhere to put the result does
    // not wait `wait_ms` for it.
    if (!out) return 0;
    Json::Value settings;
    if (!controller->GetProxySettings(settings, wait_ms)) return 0;
    return CopyJsonOut(settings, out);
  });
}

int CV_GetAccountEmail(char** out) {
  return Guard("int CV_GetAccountEmail(char**)", 0, [&] {
    CV_START(0);
    // Right after a login the server sends the e-mail a moment after it
    // reports the link up.
    constexpr int kEmailWaitMs = 5000;
    // May hold the calling thread for up to 5000 ms. The outcome of the wait is not looked at,
    // because an e-mail that is still missing shows up as empty below. The address is handed out
    // without the line feed that the JSON texts carry.
    if (const auto model = controller->GetModel()) model->AwaitAccountEmail(kEmailWaitMs);
    const std::string email = controller->GetAccountEmail();
    if (email.empty() || !out) return 0;
    return CopyStringOut(email, out);
  });
}

int CV_GetAccountInfo(char** out) {
  return Guard("int CV_GetAccountInfo(char**)", 0, [&] {
    CV_START(0);
    const auto model = controller->GetModel();
    if (!model || !out) return 0;
    const Json::Value record = model->GetAccountRecord();
    if (!record.isObject() || record.empty()) return 0;
    return CopyJsonOut(record, out);
  });
}

CV_BOOL CV_IsReady(void) {
  return Guard("CV_BOOL CV_IsReady()", 0, [&] {
    CV_START(0);
    const auto model = controller->GetModel();
    return model && model->IsReady() ? 1 : 0;
  });
}

int CV_GetStatus(char** out) {
  return Guard("int CV_GetStatus(char**)", 0, [&] {
    CV_START(0);
    const auto model = controller->GetModel();
    if (!model || !out) return 0;
    const std::string text = model->GetStatusText();
    if (text.empty()) return 0;
    return CopyStringOut(WithLineFeed(text), out);
  });
}

int CV_GetDefaultConnectParameters(char** out) {
  return Guard("int CV_GetDefaultConnectParameters(char**)", 0, [&] {
    CV_START(0);
    const auto model = controller->GetModel();
    if (!model || !out) return 0;
    const std::string text = model->ReadSettingsForClient();
    if (text.empty()) return 0;
    return CopyStringOut(WithLineFeed(text), out);
  });
}

int CV_SetDefaultConnectParameters(STR_VAR json) {
  return Guard("int CV_SetDefaultConnectParameters(STR_VAR)", 0, [&] {
    CV_START(0);
    const auto model = controller->GetModel();
    if (!model || !json) return 0;
    // The text is not parsed here; MergeSettings judges it, and its false becomes 0.
    return model->MergeSettings(ArgToString(json)) ? 1 : 0;
  });
}

}  // extern "C"

namespace {

// The version needs no controller, so it can be asked for before CV_InitLibrary. call_once makes
// later callers wait for the first to finish, and after that the pointer can be read without a
// lock.
std::once_flag g_version_once;
std::string* g_version = nullptr;  // kept until exit; read after the once flag

}  // namespace

extern "C" int CV_GetLibraryVersion(char** out) {
  std::call_once(g_version_once, [] {
    static std::string version = corvane::Platform::GetProductVersion();
    g_version = &version;
  });
  if (g_version->empty() || out == nullptr) return 0;
  *out = ::strdup(g_version->c_str());
  // A failed strdup gives 0 and leaves *out null, whereas an empty version returns above without
  // touching *out. A copy that was handed out belongs to the caller.
  return *out != nullptr ? 1 : 0;
}
