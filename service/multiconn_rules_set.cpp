/*
 * Stores server and predefined rules in separate maps keyed by rule id, so replacing or clearing
 * the former leaves the latter alone.
 */
#include "service/multiconn_rules_set.h"

namespace corvane::multiconn {

void RulesSet::SetNewRules(const Json::Value& rules) {
  if (!rules.isArray()) return;
  server_.clear();
  for (const auto& element : rules) {
    Rule::Ptr rule = Rule::FromJson(element);
    if (rule) server_[rule->MakeId()] = rule;
  }
}

void RulesSet::ApplyDiff(const Json::Value& changes) {
  if (!changes.isArray()) return;
  for (const auto& element : changes) {
    if (!element.isObject()) continue;
    const std::string id = MakeIdFromJsonRule(element);
    const Json::Value& st = element["st"];
    if (st.isString() && st.asString() == "del") {
      server_.erase(id);
      continue;
    }
    const auto known = server_.find(id);
    // The rule is changed in place, so a pointer handed out earlier by FindRule sees the new
    // function. Its key stays right because ApplyChanges keeps the selector.
    if (known != server_.end())
      known->second->ApplyChanges(element);
    else
      server_[id] = Rule::FromJson(element);
  }
}

void RulesSet::AddPredefinedRule(int vid, int pid, int rev, int func) {
  Rule::Ptr rule = Rule::Create(vid, pid, rev, func);
  predefined_[rule->MakeId()] = rule;
}

Rule::Ptr RulesSet::FindIn(const Rules& rules, int vid, int pid, int rev) {
  // The first match in id order wins, not the most specific: with rules 10/-1/-1 and 10/7/-1,
  // device 10/7/3 gets the first, because "-" sorts before digits.
  for (const auto& [id, rule] : rules)
    if (rule->Compare(vid, pid, rev)) return rule;
  return nullptr;
}

Rule::Ptr RulesSet::FindRule(int vid, int pid, int rev) const {
  if (Rule::Ptr rule = FindIn(server_, vid, pid, rev)) return rule;
  return FindIn(predefined_, vid, pid, rev);
}

void RulesSet::AsJson(Json::Value& out) const {
  out = Json::Value(Json::arrayValue);
  for (const auto& [id, rule] : server_) out.append(rule->json());
}

}  // namespace corvane::multiconn
