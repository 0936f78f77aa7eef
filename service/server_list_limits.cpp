/*
 * Cuts the lists in server messages down to fixed ceilings and copies the data only when something
 * is over. BoundAccountData first walks the value read-only and returns it unchanged if it fits;
 * otherwise it copies it and runs the same walk again, now trimming. BoundTeam does this for a
 * single list. The returned reference is either the input or `trimmed`, so both must outlive its
 * use.
 */
#include "service/server_list_limits.h"

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

namespace corvane::ServerListLimits {

namespace {

template <class V>
V* Object(V& parent, const char* key) {
  if (!parent.isObject() || !parent.isMember(key)) return nullptr;
  // On a mutable value this operator would insert a null for a missing key, hence the isMember
  // test first.
  V& child = parent[key];
  return child.isObject() ? &child : nullptr;
}

// Keeps the first `limit` members, less what `budget` has left when one is
// given; true when members were dropped.
bool Trim(Json::Value& object, size_t limit, size_t* budget = nullptr) {
  // With 10000 left in the budget and a list of 12000, the limit becomes 10000, 2000 members go
  // and later lists get nothing.
  if (budget) limit = std::min(limit, *budget);
  const size_t size = object.size();
  if (budget) *budget -= std::min<size_t>(size, limit);
  if (size <= limit) return false;
  // Names are gathered first because removing a member would invalidate the iterator standing on
  // it.
  std::vector<std::string> excess;
  excess.reserve(size - limit);
  size_t index = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++index)
    if (index >= limit) excess.push_back(it.name());
  for (const auto& name : excess) object.removeMember(name);
  return true;
}

// Walks the account data: a const value is only checked (true when anything
// is over a ceiling), a mutable one is trimmed (true when anything was).
template <class V>
bool Walk(V& x_accs) {
  constexpr bool apply = !std::is_const_v<V>;
  V* accs = Object(x_accs, "accs");
  if (!accs) return false;
  bool over = false;
  auto check = [&](V& object, size_t limit, size_t* budget = nullptr) {
    if constexpr (apply) {
      over |= Trim(object, limit, budget);
    } else {
      // The same arithmetic as in Trim, so both walks agree on what is over.
      const size_t room = budget ? std::min(limit, *budget) : limit;
      if (object.size() > room) over = true;
      if (budget) *budget -= std::min<size_t>(object.size(), room);
    }
    // A check alone may stop at the first excess.
    return apply || !over;
  };
  // Accounts are cut first, so dropped ones use up none of the shared budgets below.
  if (!check(*accs, kAccounts)) return true;
  size_t invites = kInvites;
  size_t connections = kConnections;
  for (auto account = accs->begin(); account != accs->end(); ++account) {
    if (V* nodes = Object(*account, "nodes")) {
      if (!check(*nodes, kNodesPerAccount)) return true;
      for (auto node = nodes->begin(); node != nodes->end(); ++node) {
        if (V* devs = Object(*node, "devs"))
          if (!check(*devs, kDevicesPerNode)) return true;
        if (V* addr = Object(*node, "addr"))
          if (!check(*addr, kAddressesPerNode)) return true;
      }
    }
    if (V* list = Object(*account, "invites"))
      if (!check(*list, kInvites, &invites)) return true;
    if (V* conns = Object(*account, "conns"))
      if (!check(*conns, kConnections, &connections)) return true;
    if (V* team = Object(*account, "team"))
      if (V* members = Object(*team, "m"))
        if (!check(*members, kTeamMembers)) return true;
  }
  return over;
}

}  // namespace

const Json::Value& BoundAccountData(const Json::Value& x_accs, Json::Value& trimmed) {
  if (!Walk(x_accs)) return x_accs;
  trimmed = x_accs;
  Walk(trimmed);
  return trimmed;
}

const Json::Value& BoundTeam(const Json::Value& team, Json::Value& trimmed) {
  const Json::Value* members = Object(team, "m");
  if (!members || members->size() <= kTeamMembers) return team;
  trimmed = team;
  Trim(trimmed["m"], kTeamMembers);
  return trimmed;
}

}  // namespace corvane::ServerListLimits
