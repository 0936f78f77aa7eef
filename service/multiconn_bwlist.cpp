/*
 * Guards an allow and a deny RulesSet with one mutex, so a lookup cannot see one list updated and
 * the other not yet. RulesSet takes no lock itself, which is why each method here locks before
 * touching either.
 */
#include "service/multiconn_bwlist.h"

namespace corvane::multiconn {

void Bwlist::AsJson(Json::Value& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  out = Json::Value(Json::objectValue);
  allow_.AsJson(out["allow"]);
  deny_.AsJson(out["deny"]);
}

void Bwlist::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  allow_.Reset();
  deny_.Reset();
}

bool Bwlist::SetNewBwlist(const Json::Value& lists) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!lists.isObject()) return false;
  const Json::Value& diff = lists["diff"];
  const bool is_diff = diff.isBool() && diff.asBool();
  for (auto [key, set] : {std::pair<const char*, RulesSet*>{"allow", &allow_},
                          std::pair<const char*, RulesSet*>{"deny", &deny_}}) {
    if (lists.isMember(key)) {
      if (is_diff)
        set->ApplyDiff(lists[key]);
      else
        set->SetNewRules(lists[key]);
    } else if (!is_diff) {
      // A complete update that omits a list clears its server rules, while a diff leaves that list
      // alone.
      set->Reset();
    }
  }
  return true;
}

void Bwlist::AddPredefinedRule(Match list, int vid, int pid, int rev, int func) {
  std::lock_guard<std::mutex> lock(mutex_);
  (list == kAllowed ? allow_ : deny_).AddPredefinedRule(vid, pid, rev, func);
}

int Bwlist::FindRule(int vid, int pid, int rev, int* func) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (Rule::Ptr rule = allow_.FindRule(vid, pid, rev)) {
    // `func` is written on an allow match; for kDenied and kNoRule the caller's value stays as it
    // was.
    if (func) *func = rule->func();
    return kAllowed;
  }
  if (deny_.FindRule(vid, pid, rev)) return kDenied;
  return kNoRule;
}

}  // namespace corvane::multiconn
