/*
 * Shortens device ids to aliases and turns a typed alias back into the real id. Both directions
 * rest on DeviceIdHash: DeviceAliasLength cuts all hashes to one common length, and
 * ResolveDeviceId accepts a leading part of the hash, provided a single device of that computer
 * matches.
 */
#include "cli/device_alias.h"

#include <set>

#include "cli/library_text.h"
#include "control/cv_api.h"
#include "core/md5.h"

namespace corvane::cli {

std::string DeviceIdHash(const std::string& id_device) {
  std::string hash = Core::Tools::Md5::HexDigest(id_device);
  return hash.empty() ? id_device : hash;
}

std::map<std::string, std::string> HashDeviceIds(const std::vector<std::string>& ids) {
  std::map<std::string, std::string> hashes;
  for (const std::string& id : ids) hashes[id] = DeviceIdHash(id);
  return hashes;
}

std::map<std::string, std::string> DeviceAliasLength(
    const std::map<std::string, std::string>& hashes) {
  std::map<std::string, std::string> aliases;
  size_t length = 2;
  for (;;) {
    aliases.clear();
    std::set<std::string> taken;
    size_t collisions = 0;
    for (const auto& [id, hash] : hashes) {  // device-id order
      std::string alias = hash.substr(0, length);
      if (!taken.insert(alias).second) ++collisions;
      aliases[id] = std::move(alias);
    }
    // At the full length, colliding hashes cannot be told apart any better.
    if (collisions == 0 || length >= kMaxAliasLength) return aliases;
    // Each pass with collisions adds at least one character up to the cap, so the loop ends. Three
    // hashes starting with "ab" make two collisions at length 2, and the next try uses 4.
    length = std::min(length + collisions, kMaxAliasLength);
  }
}

bool ResolveDeviceId(std::FILE* out, const std::string& id_device, ResolvedDevice& resolved) {
  const size_t hyphen = id_device.find('-');
  // Only the first hyphen splits, so "41-59" is computer 41 and device part "59"; either side
  // being empty is refused.
  if (hyphen == std::string::npos || hyphen == 0 || hyphen + 1 == id_device.size()) {
    std::fputs("ERROR: wrong id device alias;\n", out);
    std::fputs("       see \"cvcli help --id-device\" for explanations.\n", out);
    return false;
  }
  const std::string id_comp = id_device.substr(0, hyphen);
  const std::string wanted = id_device.substr(hyphen + 1);
  char* raw = nullptr;
  const int count = CV_GetDeviceList(id_comp.c_str(), &raw);
  const std::string text = TakeLibraryText(raw);
  if (count <= 0) {
    std::fputs("ERROR: device not found\n", out);
    return false;
  }
  Json::Value list;
  if (!ParseLibraryJson(text, list) || !IsTextArray(list)) {
    std::fputs("ERROR: failed to parse json as list of devices ids\n", out);
    return false;
  }
  std::vector<std::string> matches;
  for (const Json::Value& item : list) {
    const std::string id = item.asString();
    // A full id ranks no higher than a hash prefix: if one device has the id and another's hash
    // starts with it, the alias is ambiguous.
    if (id == wanted || DeviceIdHash(id).starts_with(wanted)) matches.push_back(id);
  }
  if (matches.size() > 1) {
    std::fputs("ERROR: found more than one device with such id alias. Use longer id alias.\n",
               out);
    return false;
  }
  if (matches.empty()) {
    std::fputs("ERROR: device not found\n", out);
    return false;
  }
  resolved.id_comp = id_comp;
  resolved.id_device = matches.front();
  return true;
}

}  // namespace corvane::cli
