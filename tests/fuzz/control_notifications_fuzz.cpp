// The service's notifications to the client library, one JSON object a line,
// each given to its row of the library's notification table (a word the
// table lacks to the default handler) with a model and a controller made
// for the input. Every notification but "user_unknown" is acknowledged
// once, under its own "cmd" and "tag"; the facts a notification sets read
// back from the model and the login state; the events it raised render as
// a JSON array of named events.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "control/command_manager.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "control/notification_handlers.h"
#include "control/word_maps.h"
#include "core/json_text.h"
#include "tests/fuzz/support/fault.h"
#include "tests/fuzz/support/message_lines.h"
#include "tests/fuzz/support/recording_connection.h"

namespace {

using corvane::fuzz::Fault;
using namespace corvane::control;
using corvane::Core::JsonCompact;
using corvane::Core::JsonText;

void Check(CDllController& controller, CDllModel& model, const std::string& cmd,
           const Json::Value& message, const std::vector<Json::Value>& sent) {
  size_t acks = 0;
  for (const Json::Value& out : sent) {
    if (!out.isMember("err")) continue;
    ++acks;
    if (out["err"] != "OK" || JsonCompact(out["cmd"]) != JsonCompact(MemberOf(message, "cmd")) ||
        JsonCompact(out["tag"]) != JsonCompact(MemberOf(message, "tag")))
      Fault("an acknowledgement of something else", out);
  }
  if (acks != (cmd == "user_unknown" ? 0u : 1u))
    Fault(std::to_string(acks) + " acknowledgements of \"" + cmd + "\"", message);
  // An empty id leaves the one known.
  const std::string nid = JsonText(MemberOf(message, "nid"));
  if (cmd == "node_info" && !nid.empty() && model.GetLocalNodeId() != nid)
    Fault("this computer's id is not the one told", message);
  if (cmd == "request_login") {
    const auto info = controller.GetLoginFsm()->GetLoginInfo();
    if (info.name != JsonText(MemberOf(message, "name")) ||
        info.hid != JsonText(MemberOf(message, "hid")) ||
        info.csr != JsonText(MemberOf(message, "csr")))
      Fault("the login facts are not the ones told", message);
  }
  const std::string events = controller.GetEvents(-1);
  if (events.empty()) return;
  Json::Value rendered;
  if (!corvane::Core::ParseJson(events, rendered) || !rendered.isArray())
    Fault("events that are no JSON array", Json::Value(events));
  for (const Json::Value& event : rendered)
    if (!event.isObject() || !event["event"].isString() || event["event"].asString().empty())
      Fault("an event without a name", event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto model = std::make_shared<CDllModel>();
  CDllController controller;
  controller.AttachModel(model);
  controller.EnableEvents(true);
  model->SetPipeConnected(true);
  const auto manager = CCommandManager::Create(&controller);
  const auto handlers = MakeNotificationHandlers(manager.get());
  const auto link = corvane::fuzz::RecordingConnection::Create();
  const corvane::JSON::Connection::Ptr connection = link;
  const auto fallback = std::make_shared<CDefaultHandler>(manager.get());
  for (const Json::Value& message : corvane::fuzz::MessageLines(data, size, 8)) {
    if (!message.isObject()) continue;
    const std::string cmd = JsonText(message["cmd"]);
    const auto row = handlers.find(cmd);
    (row != handlers.end() ? row->second : fallback)->OnNotification(connection, message);
    Check(controller, *model, cmd, message, link->Take());
  }
  return 0;
}
