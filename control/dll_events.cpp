/*
 * Turns queued events into the JSON the client receives. EventToJson writes the event's name and
 * then calls its WriteTo, which either copies the message kept since the event was made or asks
 * the controller and its model for their present state. Events made from a message fix their id at
 * construction, from the tag or a counter, because name and id decide which queued events count as
 * one.
 */
#include "control/dll_events.h"

#include <atomic>

#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "core/json_text.h"

namespace corvane::control {

namespace {

std::atomic<uint64_t> json_event_counter{0};
std::atomic<uint64_t> chat_event_counter{0};

// Untagged messages are numbered from "1", as fetch_add returns the value before the addition.
std::string JsonEventId(const Json::Value& message) {
  std::string tag = message.isObject() ? Core::JsonText(message["tag"]) : std::string();
  if (tag.empty()) tag = std::to_string(json_event_counter.fetch_add(1) + 1);
  return tag;
}

// Works on a copy, so the caller's message keeps its keys. Anything but an object becomes an empty
// object, as removeMember cannot work on other types such as arrays or strings.
Json::Value Without(const Json::Value& message, std::initializer_list<const char*> keys) {
  Json::Value copy = message.isObject() ? message : Json::Value(Json::objectValue);
  for (const char* key : keys) copy.removeMember(key);
  return copy;
}

// Members of `out` with the same name are overwritten, the others stay.
void CopyAll(const Json::Value& from, Json::Value& out) {
  for (const std::string& key : from.getMemberNames()) out[key] = from[key];
}

}  // namespace

IDllEvent::~IDllEvent() = default;

IDllJsonEvent::IDllJsonEvent(const Json::Value& message)
    : IDllEventWithId(JsonEventId(message)), payload_(Without(message, {"tag"})) {}

void CDllEventConnectionStatus::WriteTo(const CDllController&, Json::Value& out) const {
  CopyAll(Without(Payload(), {"command", "tag"}), out);
}

void CDllEventBanner::WriteTo(const CDllController&, Json::Value& out) const {
  out["x_banners"] = Payload();
}

void CDllEventComputer::WriteTo(const CDllController& controller, Json::Value& out) const {
  out["id_comp"] = GetId();
  const auto model = controller.GetModel();
  out["comp_info"] = model ? model->GetComputerRecord(GetId()) : Json::Value(Json::objectValue);
}

void CDllEventCommand::WriteTo(const CDllController& controller, Json::Value& out) const {
  out["id_cmd"] = command_id_;
  // The controller is const here only for reading; taking the record is what
  // lets a result be delivered once.
  const Json::Value record = const_cast<CDllController&>(controller).TakeCommandRecord(command_id_);
  // Nothing is left once the record has been taken, so a repeated fetch yields empty parameters
  // and result and no status.
  if (!record.isObject() || record.empty()) {
    out["parameters"] = Json::Value(Json::objectValue);
    out["result"] = Json::Value(Json::objectValue);
    return;
  }
  out["status"] = record["status"];
  out["parameters"] = record["parameters"];
  out["result"] = record.isMember("result") ? record["result"] : Json::Value(Json::objectValue);
}

// The fresh number keeps two chat messages with equal content apart in the queue; a tag in the
// message plays no part in the id.
IDllChatEvent::IDllChatEvent(std::string name, const Json::Value& message)
    : IDllEventWithId(std::to_string(chat_event_counter.fetch_add(1) + 1)),
      name_(std::move(name)),
      payload_(message) {}

void IDllChatEvent::WriteTo(const CDllController&, Json::Value& out) const {
  CopyAll(Without(payload_, {"cmd", "tag", "err"}), out);
}

void CDllEventLogin::WriteTo(const CDllController& controller, Json::Value& out) const {
  const std::string reason = controller.GetLoginReason();
  // With no reason recorded the member is left out, not written empty.
  if (!reason.empty()) out["server_error"] = reason;
}

void CDllEventStatus::WriteTo(const CDllController& controller, Json::Value& out) const {
  const auto model = controller.GetModel();
  if (model) out["status"] = model->GetStatusJson();
}

void CDllEventMiscInfo::WriteTo(const CDllController& controller, Json::Value& out) const {
  controller.WriteMiscInfo(out);
}

void CDllEventMulticonnBwlist::WriteTo(const CDllController& controller, Json::Value& out) const {
  const auto model = controller.GetModel();
  out["multiconn"] = model ? model->GetMulticonn() : Json::Value(Json::objectValue);
}

void CDllEventTeamInfo::WriteTo(const CDllController& controller, Json::Value& out) const {
  const auto model = controller.GetModel();
  out["team"] = model ? model->GetTeam() : Json::Value(Json::objectValue);
}

Json::Value EventToJson(const IDllEvent& event, const CDllController& controller) {
  Json::Value out(Json::objectValue);
  out["event"] = event.GetName();
  event.WriteTo(controller, out);
  return out;
}

}  // namespace corvane::control
