#pragma once

// The multi-connection allow and deny lists of one session.

#include <mutex>

#include <json/value.h>

#include "service/multiconn_rules_set.h"

namespace corvane::multiconn {

class Bwlist {
 public:
  enum Match { kAllowed = 0, kDenied = 1, kNoRule = 2 };

  // {"allow": [...], "deny": [...]} of the server rules.
  void AsJson(Json::Value& out) const;
  // Forgets the server rules of both lists.
  void Reset();
  // Complete lists, or changes with "diff" true; false for a non-object.
  bool SetNewBwlist(const Json::Value& lists);
  // An allow rule wins over a deny rule; `func` gets the allow rule's
  // function when not null.
  int FindRule(int vid, int pid, int rev, int* func) const;

  // Built-in rules of one list (kAllowed or kDenied); the server's lists
  // never replace them.
  void AddPredefinedRule(Match list, int vid, int pid, int rev, int func);

 private:
  mutable std::mutex mutex_;
  RulesSet allow_;
  RulesSet deny_;
};

}  // namespace corvane::multiconn
