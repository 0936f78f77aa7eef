/*
 * Reads rule objects into selectors and matches devices against them. FromJson and
 * MakeIdFromJsonRule both take their defaults from VprFromJson, so an object and the rule built
 * from it have the same id. RulesSet depends on that to find the rule a change refers to.
 */
#include "service/multiconn_rule.h"

namespace corvane::multiconn {

namespace {

// A member that is not a 32-bit integer (a text, a fraction, a huge number)
// reads as the default rather than throwing.
int ReadInt(const Json::Value& object, const char* key, int fallback) {
  const Json::Value* value = object.find(key, key + std::char_traits<char>::length(key));
  if (!value || !value->isInt()) return fallback;
  return value->asInt();
}

}  // namespace

std::string make_id(int vid, int pid, int rev) {
  return "VID:" + std::to_string(vid) + "/PID:" + std::to_string(pid) + "/REV:" +
         std::to_string(rev);
}

std::string MakeIdFromJsonRule(const Json::Value& object) {
  int vid = 0, pid = Rule::kAny, rev = Rule::kAny;
  Rule::VprFromJson(object, vid, pid, rev);
  return make_id(vid, pid, rev);
}

void Rule::VprFromJson(const Json::Value& object, int& vid, int& pid, int& rev) {
  vid = 0;
  pid = kAny;
  rev = kAny;
  if (!object.isObject()) return;
  vid = ReadInt(object, "vid", 0);
  pid = ReadInt(object, "pid", kAny);
  rev = ReadInt(object, "rev", kAny);
}

Rule::Ptr Rule::FromJson(const Json::Value& object) {
  if (!object.isObject()) return nullptr;
  int vid = 0, pid = kAny, rev = kAny;
  VprFromJson(object, vid, pid, rev);
  return Ptr(new Rule(vid, pid, rev, ReadInt(object, "func", 1), object));
}

Rule::Ptr Rule::Create(int vid, int pid, int rev, int func) {
  return Ptr(new Rule(vid, pid, rev, func, Json::Value()));
}

void Rule::ApplyChanges(const Json::Value& change) {
  json_ = change;
  if (json_.isObject()) json_.removeMember("st");
  // A change without "func" sets the function back to 1 rather than keeping the earlier value.
  func_ = change.isObject() ? ReadInt(change, "func", 1) : 1;
}

bool Rule::Compare(int vid, int pid, int rev) const {
  // Rule 10/-1/3 selects device 10/7/3 but not 10/7/4. The test for zero keeps a rule without
  // "vid" from matching a device that reports vendor 0.
  return vid_ != 0 && vid_ == vid && (pid_ == kAny || pid_ == pid) &&
         (rev_ == kAny || rev_ == rev);
}

}  // namespace corvane::multiconn
