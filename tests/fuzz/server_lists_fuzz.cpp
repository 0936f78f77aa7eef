// Account data, teams and banners from the server, of any shape: cutting them
// to their ceilings never throws, and what is left is within every ceiling.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_text.h"
#include "service/banner_cache.h"
#include "service/server_list_limits.h"

namespace limits = corvane::ServerListLimits;

namespace {

// A missing list, or one that is not an object, counts as within the limit: there are no members
// to count.
bool Within(const Json::Value& parent, const char* key, size_t limit) {
  if (!parent.isObject() || !parent.isMember(key) || !parent[key].isObject()) return true;
  return parent[key].size() <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value value;
  if (!corvane::Core::ParseJson(std::string(reinterpret_cast<const char*>(data), size), value))
    return 0;
  Json::Value trimmed;
  // The result may refer to either argument, so `trimmed` is declared outside the call and
  // outlives it.
  const Json::Value& x_accs = limits::BoundAccountData(value, trimmed);
  if (!Within(x_accs, "accs", limits::kAccounts)) std::abort();
  // The type is tested before each lookup because JsonCpp allows a lookup by name on an object or
  // null only.
  if (x_accs.isObject() && x_accs["accs"].isObject()) {
    for (const auto& account : x_accs["accs"]) {
      if (!Within(account, "nodes", limits::kNodesPerAccount)) std::abort();
      if (account.isObject() && account["nodes"].isObject())
        for (const auto& node : account["nodes"])
          if (!Within(node, "devs", limits::kDevicesPerNode) ||
              !Within(node, "addr", limits::kAddressesPerNode))
            std::abort();
    }
  }
  Json::Value team_copy;
  if (!Within(limits::BoundTeam(value, team_copy), "m", limits::kTeamMembers)) std::abort();

  corvane::BannerCache cache;
  cache.Update(value);
  // `value` is not const, so a missing "banners" is inserted as null and the partial update is
  // tried with that too. The ceiling is checked after both updates, as merging must not pass it
  // either.
  if (value.isObject()) cache.PartialUpdate(value["banners"]);
  if (cache.Get().size() > corvane::BannerCache::kMaxBanners) std::abort();
  return 0;
}
