// The controller's command records: one per command started through the API,
// finished by its outcome or its time-out and taken by the client with its
// "command_result" event.
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "core/json_text.h"

namespace corvane::control {

// Ids run from 1 to 2147483647, the largest 32-bit int, and then start again at 1, which avoids
// overflow in id + 1. 0 is not handed out, so CommitCommand can return it for a failure.
int CDllController::NextCommandId() {
  std::lock_guard<std::mutex> lock(records_mutex_);
  const int id = next_id_;
  next_id_ = id == 2147483647 ? 1 : id + 1;
  return id;
}

void CDllController::SetNextCommandId(int id) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  next_id_ = id < 1 ? 1 : id;
}

int CDllController::CreateCommandRecord(const std::string& name, int timeout,
                                        Json::Value parameters) {
  if (!parameters.isObject()) parameters = Json::Value(Json::objectValue);
  // Written after the caller's members, so these two replace any of the same name.
  // SetCommandResult reads "command" back to choose its follow-up.
  parameters["command"] = name;
  parameters["timeout"] = timeout;
  Json::Value record(Json::objectValue);
  record["parameters"] = std::move(parameters);
  // Taken before the lock, because NextCommandId locks the same mutex. The record has no "status"
  // yet, which is what marks it as running.
  const int id = NextCommandId();
  std::lock_guard<std::mutex> lock(records_mutex_);
  records_[id] = std::move(record);
  return id;
}

// A command that was not handed over gets no outcome, so its record is removed at once.
int CDllController::CommitCommand(int id, bool handed_over) {
  if (handed_over) return id;
  std::lock_guard<std::mutex> lock(records_mutex_);
  records_.erase(id);
  return 0;
}

// For "7,,9" the pieces 7 and 9 are looked up and the empty one between them is skipped.
void CDllController::ResetLoggedOutComputers(const std::string& ids) {
  const auto model = GetModel();
  if (!model) return;
  size_t start = 0;
  while (true) {
    const size_t comma = ids.find(',', start);
    const std::string piece = ids.substr(start, comma == std::string::npos ? std::string::npos
                                                                            : comma - start);
    // The piece after the last comma is always taken; an empty one matches
    // nothing, as the model never has an empty local id.
    if (!piece.empty() || comma == std::string::npos) model->ResetIfLocal(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void CDllController::SetCommandResult(int id, const Json::Value& result) {
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const auto it = records_.find(id);
    if (it == records_.end()) return;
    Json::Value& record = it->second;
    record["status"] = "finished";
    record["result"] = result;
    // The follow-ups use the parameters stored at the start, not the reply. They run with
    // records_mutex_ held, so they must not call the record methods.
    const Json::Value& parameters = record["parameters"];
    const std::string command = Core::JsonText(parameters["command"]);
    const bool ok = result.isObject() && Core::JsonText(result["error"]) == "OK";
    if (ok && command == "SetProxySettings") OnProxySettings(parameters);
    if (ok && command == "LogoutComputer")
      ResetLoggedOutComputers(Core::JsonText(parameters["id_comp"]));
  }
  // Posted outside the lock. If posting fails, no event will lead the client to the record, so it
  // is erased rather than kept.
  if (!PostEvent(std::make_shared<CDllEventCommand>(id))) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    records_.erase(id);
  }
}

void CDllController::OnCommandTimeout(int id) {
  {
    std::lock_guard<std::mutex> lock(records_mutex_);
    const auto it = records_.find(id);
    // A record that already has a status keeps it, so a timer firing after the result posts no
    // second event.
    if (it == records_.end() || !Core::JsonText(it->second["status"]).empty()) return;
    it->second["status"] = "timeout";
  }
  if (!PostEvent(std::make_shared<CDllEventCommand>(id))) {
    std::lock_guard<std::mutex> lock(records_mutex_);
    records_.erase(id);
  }
}

// Taking removes the record: a second call with the same id gets an empty object, and a later
// result for it is ignored.
Json::Value CDllController::TakeCommandRecord(int id) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  const auto it = records_.find(id);
  if (it == records_.end()) return Json::Value(Json::objectValue);
  Json::Value record = std::move(it->second);
  records_.erase(it);
  return record;
}

bool CDllController::IsCommandRunning(int id) {
  std::lock_guard<std::mutex> lock(records_mutex_);
  const auto it = records_.find(id);
  return it != records_.end() && Core::JsonText(it->second["status"]).empty();
}

// Captures the plain this, so the function must not be called once the controller is destroyed.
FSetCmdResult CDllController::CommandResultSink() {
  return [this](int id, const Json::Value& result) { SetCommandResult(id, result); };
}

}  // namespace corvane::control
