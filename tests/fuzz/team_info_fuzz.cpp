// Team objects come from the account server. Any JSON text, applied whole and
// then as a difference, must leave a cache whose lookups and listing work.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json_text.h"
#include "core/team_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value team;
  if (!corvane::Core::ParseJson(text, team)) return 0;
  corvane::subacc::TeamInfo cache;
  for (bool diff : {false, true}) {
    if (team.isObject()) team["diff"] = diff;
    cache.SetTeamInfo(team);
    for (const auto& nick : cache.GetNicksVector(false)) {
      auto member = cache.FindMemberByNick(nick);
      if (!nick.empty() && (!member || member->nick != nick)) std::abort();
      if (member && !member->email.empty() && !cache.FindMemberByEmail(member->email))
        std::abort();
    }
    Json::Value out;
    cache.AsJson(out);
  }
  return 0;
}
