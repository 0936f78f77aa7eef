#pragma once

// One list of multi-connection rules: the rules the server sent and the
// predefined ones, each map ordered by rule id. Takes no lock; its owner
// (Bwlist) holds one.

#include <map>
#include <string>

#include <json/value.h>

#include "service/multiconn_rule.h"

namespace corvane::multiconn {

class RulesSet {
 public:
  // Replaces the server rules with the array's objects; a non-array changes
  // nothing, non-object elements are skipped, a later id replaces an earlier.
  void SetNewRules(const Json::Value& rules);
  // Applies changes: "st" "del" removes, anything else adds or updates.
  void ApplyDiff(const Json::Value& changes);
  void AddPredefinedRule(int vid, int pid, int rev, int func);
  // Forgets the server rules; predefined ones stay.
  void Reset() { server_.clear(); }
  // The first matching rule, server rules before predefined, each in id
  // order; null when none matches.
  Rule::Ptr FindRule(int vid, int pid, int rev) const;
  // The server rules' stored objects, in id order.
  void AsJson(Json::Value& out) const;

 private:
  using Rules = std::map<std::string, Rule::Ptr>;
  static Rule::Ptr FindIn(const Rules& rules, int vid, int pid, int rev);

  Rules server_;
  Rules predefined_;
};

}  // namespace corvane::multiconn
