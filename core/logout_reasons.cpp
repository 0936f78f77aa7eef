// The reason of each OS user's last logout, kept under "logout_reasons"
// until a local client of that user has been told it once.
#include "core/json_text.h"
#include "core/settings_global.h"
#include "core/settings_user.h"

namespace corvane::Settings {

namespace {
constexpr const char* kReasonsKey = "logout_reasons";
}  // namespace

std::mutex User::s_logout_reason_guard;

Json::Value User::LoadLogoutReasons() {
  Json::Value reasons;
  if (!Core::ParseJson(Global::Get(kReasonsKey, ""), reasons) || !reasons.isObject())
    return Json::Value(Json::objectValue);
  return reasons;
}

bool User::SetLogoutReason(const std::string& name, const std::string& reason) {
  std::lock_guard<std::mutex> lock(s_logout_reason_guard);
  Json::Value reasons = LoadLogoutReasons();
  if (reason.empty())
    reasons.removeMember(name);
  else
    reasons[name] = reason;
  return Global::Set(kReasonsKey, Core::JsonCompact(reasons));
}

std::string User::GetLogoutReason(const std::string& name) {
  std::lock_guard<std::mutex> lock(s_logout_reason_guard);
  Json::Value reasons = LoadLogoutReasons();
  const Json::Value& stored = reasons[name];
  if (!stored.isString()) return {};
  std::string reason = stored.asString();
  reasons.removeMember(name);
  Global::Set(kReasonsKey, Core::JsonCompact(reasons));
  return reason;
}

}  // namespace corvane::Settings
