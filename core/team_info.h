#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

namespace corvane::subacc {

// One team member as the indexes saw it; never changes after creation.
struct MemberInfo {
  // Empty when `id` is empty or `member` is not an object.
  static std::shared_ptr<MemberInfo> Create(const std::string& id, const Json::Value& member);

  std::string id;
  std::string nick;
  std::string email;
  std::string name;
  bool ok = false;  // status "ok"
};

// The last known team object of one account, with lookups by nick and
// e-mail address through indexes rebuilt lazily after each change. Every
// public operation takes the object's mutex; records handed out stay valid.
class TeamInfo {
 public:
  TeamInfo();
  TeamInfo(const TeamInfo&) = delete;
  TeamInfo& operator=(const TeamInfo&) = delete;

  // Applies a whole team or, with "diff" true, a difference; false, and
  // nothing changed, when `team` is not an object.
  bool SetTeamInfo(const Json::Value& team);
  // {"name": ... (when not empty), "m": ... (when an object)}; true when the
  // members are an object.
  bool AsJson(Json::Value& out) const;
  void Clear();

  std::shared_ptr<MemberInfo> FindMemberByNick(const std::string& nick) const;
  std::shared_ptr<MemberInfo> FindMemberByEmail(const std::string& email) const;
  // Nicks in ascending byte order; with `onlyOk` only members with status "ok".
  std::vector<std::string> GetNicksVector(bool onlyOk) const;

 private:
  using Index = std::map<std::string, std::shared_ptr<MemberInfo>>;

  void ResetCache();        // lock held
  void EnsureCache() const;  // lock held
  void MergeDifference(const Json::Value& changes);  // lock held

  mutable std::mutex lock_;
  std::string name_;
  Json::Value members_;
  mutable Index by_nick_;
  mutable Index by_email_;
  mutable bool stale_ = false;
};

}  // namespace corvane::subacc
