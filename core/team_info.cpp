/*
 * Keeps one team's name and its members as JSON keyed by member id, and answers lookups from two
 * indexes built out of that JSON. An update replaces or merges the JSON and only marks the indexes
 * stale; the next lookup rebuilds both in one pass. Updates and lookups run under the same mutex,
 * which the private helpers expect to be held already.
 */
#include "core/team_info.h"

#include "core/json_text.h"
#include "protocol/vocabulary_node.h"

namespace corvane::subacc {

namespace {

namespace team = protocolv3::node::obj::team;
namespace member = protocolv3::node::obj::subaccount;
namespace status = protocolv3::node::value::subaccount::status;

// The team object comes from the server: conversions must not throw.
bool ReadBool(const Json::Value& value) {
  // A value that cannot convert, such as a string, reads as false, so its update is taken as a
  // whole team.
  return value.isConvertibleTo(Json::booleanValue) && value.asBool();
}

}  // namespace

std::shared_ptr<MemberInfo> MemberInfo::Create(const std::string& id, const Json::Value& value) {
  if (id.empty() || !value.isObject()) return nullptr;
  auto info = std::make_shared<MemberInfo>();
  info->id = id;
  info->nick = Core::JsonText(value[member::nick]);
  info->email = Core::JsonText(value[member::email]);
  info->name = Core::JsonText(value[member::name]);
  info->ok = Core::JsonText(value[member::status]) == status::ok;
  return info;
}

// Starting with an empty object lets AsJson succeed before any team has arrived, and the empty
// indexes already match it.
TeamInfo::TeamInfo() : members_(Json::objectValue) {}

bool TeamInfo::SetTeamInfo(const Json::Value& value) {
  if (!value.isObject()) return false;
  std::lock_guard<std::mutex> lock(lock_);
  const bool diff = ReadBool(value[team::diff]);
  // An update without a name keeps the old one, even when it replaces all members.
  if (value.isMember(team::name)) name_ = Core::JsonText(value[team::name]);
  if (!diff) {
    // Stored without a type check: if this is not an object, AsJson returns false and the indexes
    // stay empty.
    members_ = value.isMember(team::subaccounts) ? value[team::subaccounts]
                                                  : Json::Value(Json::objectValue);
    ResetCache();
  } else if (value.isMember(team::subaccounts)) {
    MergeDifference(value[team::subaccounts]);
    ResetCache();
  }
  return true;
}

void TeamInfo::MergeDifference(const Json::Value& changes) {
  if (!changes.isObject()) return;
  // A whole team may have brought members that are not an object.
  if (!members_.isObject()) members_ = Json::Value(Json::objectValue);
  for (const auto& id : changes.getMemberNames()) {
    const Json::Value& change = changes[id];
    if (!change.isObject()) continue;
    const std::string state = Core::JsonText(change[member::status]);
    // A change must carry a status even when it alters only other fields, because an empty status
    // text removes the member just as the deleted one does.
    if (state.empty() || state == status::deleted) {
      members_.removeMember(id);
      continue;
    }
    Json::Value& stored = members_[id];
    // An id not seen before was just created as null by operator[], so the change becomes the
    // whole record.
    if (!stored.isObject()) {
      stored = change;
      continue;
    }
    // The merge is one level deep: fields absent from the change survive, and a nested value is
    // replaced as a whole.
    for (const auto& name : change.getMemberNames()) stored[name] = change[name];
  }
}

bool TeamInfo::AsJson(Json::Value& out) const {
  std::lock_guard<std::mutex> lock(lock_);
  out = Json::Value(Json::objectValue);
  if (!name_.empty()) out[team::name] = name_;
  if (!members_.isObject()) return false;
  out[team::subaccounts] = members_;
  return true;
}

void TeamInfo::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  name_.clear();
  members_ = Json::Value(Json::objectValue);
  ResetCache();
}

void TeamInfo::ResetCache() {
  // Records already handed out outlive this, since callers share ownership of them.
  by_nick_.clear();
  by_email_.clear();
  stale_ = true;
}

// Const but writes the mutable indexes, so even pure lookups need the exclusive lock.
void TeamInfo::EnsureCache() const {
  if (!stale_) return;
  stale_ = false;
  by_nick_.clear();
  by_email_.clear();
  if (!members_.isObject()) return;
  // Ascending id order: of two members with one key, the later id wins.
  for (const auto& id : members_.getMemberNames()) {
    auto info = MemberInfo::Create(id, members_[id]);
    if (!info) continue;
    by_nick_[info->nick] = info;
    by_email_[info->email] = info;
  }
}

std::shared_ptr<MemberInfo> TeamInfo::FindMemberByNick(const std::string& nick) const {
  if (nick.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  EnsureCache();
  auto found = by_nick_.find(nick);
  return found == by_nick_.end() ? nullptr : found->second;
}

std::shared_ptr<MemberInfo> TeamInfo::FindMemberByEmail(const std::string& email) const {
  if (email.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(lock_);
  EnsureCache();
  auto found = by_email_.find(email);
  return found == by_email_.end() ? nullptr : found->second;
}

std::vector<std::string> TeamInfo::GetNicksVector(bool onlyOk) const {
  std::lock_guard<std::mutex> lock(lock_);
  EnsureCache();
  std::vector<std::string> nicks;
  // A nick shared by several members is listed once, and the status tested is that of the member
  // the index kept.
  for (const auto& [nick, info] : by_nick_)
    if (!onlyOk || info->ok) nicks.push_back(nick);
  return nicks;
}

}  // namespace corvane::subacc
