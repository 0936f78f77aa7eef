// A control client's commands to its session, one JSON object a line, as the
// client's link hands them over after login: each reaches the session's
// command table on the session's loop. A command of the table is answered
// once (chat messages and their acknowledgements never), under its own
// "cmd" and "tag", with a word that command may give, and nothing else
// sent holds a connection key or is not a notification; an unknown word
// gets no answer. A refusal leaves the account record's device settings
// and the proxy settings as they were; an accepted setting reads back as it
// was given, and a stored proxy password is never shown.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "core/json_text.h"
#include "core/settings_global.h"
#include "net/proxy_config.h"
#include "tests/fuzz/support/fault.h"
#include "tests/fuzz/support/message_lines.h"
#include "tests/fuzz/support/session_rig.h"

namespace {

using corvane::SessionImpl;
using corvane::Core::JsonText;
using corvane::fuzz::Fault;
using corvane::fuzz::SessionRig;

// The answers each command may give while the session has no server link;
// an empty set: never answered. "chat_open" may give any word.
const std::map<std::string, std::set<std::string>>& Answers() {
  static const std::map<std::string, std::set<std::string>> answers = {
      {"get_local_list_dev", {"OK"}},
      {"change_connection_parameters", {"OK", "not_supported", "bad_parameter"}},
      {"set_dev_name", {"OK"}},
      {"set_access_device", {"OK", "bad_parameter", "access_denied"}},
      {"set_disconnect_timeout", {"OK", "bad_parameter"}},
      {"set_comport_name", {"OK", "bad_node", "device_busy", "bad_parameter"}},
      {"set_proxy_settings", {"OK", "bad_parameter", "access_denied", "error"}},
      {"get_proxy_settings", {"OK"}},
      {"connect_remote_dev", {"bad_parameter", "offline"}},
      {"disconnect_remote_dev", {"OK", "offline"}},
      {"forget_connection", {"OK", "bad_parameter"}},
      {"disconnect_all", {"OK"}},
      {"node_set_name", {"offline"}},
      {"node_logout", {"offline"}},
      {"invite_add", {"offline"}},
      {"invite_del", {"offline"}},
      {"invite_accept", {"offline"}},
      {"chat_open", {}},
      {"chat_msg", {}},
      {"chat_ack", {}},
  };
  return answers;
}

bool HoldsKey(const Json::Value& value) {
  if (value.isObject()) {
    if (value.isMember("symmetric_key")) return true;
    for (const auto& name : value.getMemberNames())
      if (HoldsKey(value[name])) return true;
  } else if (value.isArray()) {
    for (const auto& element : value)
      if (HoldsKey(element)) return true;
  }
  return false;
}

// What a refused command must leave as it was.
using Settings =
    std::tuple<std::map<std::string, bool>, std::set<std::string>,
               std::map<std::string, std::string>, std::map<std::string, int32_t>,
               std::map<std::string, std::map<std::string, std::string>>,
               std::map<std::string, std::map<std::string, Json::Value>>, std::string, std::string>;

Settings Snapshot(const corvane::Settings::User& record) {
  Settings kept;
  {
    std::lock_guard<std::mutex> lock(record.locked_devices_mutex);
    std::get<0>(kept) = record.locked_devices;
    std::get<1>(kept) = record.first_sight_locks;
  }
  {
    std::lock_guard<std::mutex> lock(record.device_descriptions_mutex);
    std::get<2>(kept) = record.device_descriptions;
  }
  {
    std::lock_guard<std::mutex> lock(record.disconnect_timeouts_mutex);
    std::get<3>(kept) = record.disconnect_timeouts;
  }
  {
    std::lock_guard<std::mutex> lock(record.comport_virtual_names_mutex);
    std::get<4>(kept) = record.comport_virtual_names;
  }
  {
    std::lock_guard<std::mutex> lock(record.pending_connections_mutex);
    std::get<5>(kept) = record.pending_connections;
  }
  std::get<6>(kept) = corvane::Settings::Global::Get("proxy_settings", "");
  std::get<7>(kept) = corvane::Settings::Global::Get("proxy_auth", "");
  return kept;
}

// The number a "timeout" spells when it spells one plainly; -1 otherwise.
int64_t Spelt(const Json::Value& value) {
  if (value.isNull()) return 0;
  if (value.isInt64()) return value.asInt64();
  if (!value.isString()) return -1;
  const std::string text = value.asString();
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::stoll(text);
}

void CheckAccepted(SessionImpl& session, const std::string& cmd, const Json::Value& message,
                   const Json::Value& reply) {
  corvane::Settings::User& record = *session.GetUser();
  const std::string devid = JsonText(message["devid"]);
  if (cmd == "set_access_device") {
    if (record.DeviceLocked(devid) != (JsonText(message["st"]) == "lok"))
      Fault("the device's lock is not what was asked", message);
  } else if (cmd == "set_dev_name") {
    if (record.GetDeviceDescription(devid) != JsonText(message["nick"]))
      Fault("the description does not read back", message);
  } else if (cmd == "set_disconnect_timeout") {
    const int64_t spelt = Spelt(message["timeout"]);
    if (spelt >= 0 && record.GetDisconnectTimeout(devid) != spelt)
      Fault("the disconnect time-out does not read back", message);
  } else if (cmd == "set_proxy_settings") {
    const Json::Value stored = corvane::Net::GetProxySettings(true);
    if (message["settings"].isObject() && stored["settings"] != message["settings"])
      Fault("the proxy settings do not read back", message);
  } else if (cmd == "get_proxy_settings") {
    const Json::Value& auth = reply["auth"];
    const Json::Value& passwd = auth.isObject() ? auth["passwd"] : Json::Value::nullSingleton();
    if (!passwd.isNull() && passwd != "" && passwd != corvane::Net::kPasswordPlaceholder)
      Fault("a stored proxy password was shown", reply);
  }
}

bool Handle(SessionRig& rig, const Json::Value& message) {
  SessionImpl& session = rig.Session();
  const std::string cmd = JsonText(message["cmd"]);
  const std::string tag = JsonText(message["tag"]);
  const Settings before = Snapshot(*session.GetUser());
  rig.OnLoop(
      [&](SessionImpl& s) { s.GetControl().OnCommand(rig.ClientLink(), cmd, tag, message); });
  std::vector<Json::Value> replies;
  for (const Json::Value& sent : rig.TakeClientMessages()) {
    if (HoldsKey(sent)) Fault("a connection key went to a client", sent);
    if (sent.isMember("err"))
      replies.push_back(sent);
    else if (JsonText(sent["tag"]).rfind("ntf-", 0) != 0)
      Fault("a message that is neither an answer nor a notification", sent);
  }
  const auto row = Answers().find(cmd);
  // Answers to the service's own notifications are taken, never answered.
  const bool answers_notification = message.isMember("err") && tag.rfind("ntf-", 0) == 0;
  const bool answered =
      row != Answers().end() && cmd != "chat_msg" && cmd != "chat_ack" && !answers_notification;
  if (replies.size() != (answered ? 1u : 0u))
    Fault(std::to_string(replies.size()) + " answers to \"" + cmd + "\"", message);
  if (!answered) return cmd == "set_proxy_settings";
  const Json::Value& reply = replies[0];
  const std::string word = JsonText(reply["err"]);
  if (JsonText(reply["cmd"]) != cmd || JsonText(reply["tag"]) != tag)
    Fault("an answer under another command or tag", reply);
  if (cmd == "chat_open" ? word.empty() : !row->second.count(word))
    Fault("\"" + cmd + "\" answered \"" + word + "\"", message);
  if (word != "OK" && Snapshot(*session.GetUser()) != before)
    Fault("a refused command changed the settings", message);
  if (word == "OK") CheckAccepted(session, cmd, message, reply);
  return cmd == "set_proxy_settings";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  SessionRig::SetUp(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SessionRig& rig = SessionRig::Get();
  bool proxy_changed = false;
  for (const Json::Value& message : corvane::fuzz::MessageLines(data, size, 8))
    if (message.isObject()) proxy_changed |= Handle(rig, message);
  if (proxy_changed)
    corvane::Settings::Global::SetTogether({{"proxy_settings", ""}, {"proxy_auth", ""}});
  rig.Reset();
  return 0;
}
