#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace corvane::cli {

// Longest alias: the whole hash.
inline constexpr size_t kMaxAliasLength = 32;

// The lower-case hexadecimal MD5 of the device id; the id itself when the
// digest cannot be computed.
std::string DeviceIdHash(const std::string& id_device);
std::map<std::string, std::string> HashDeviceIds(const std::vector<std::string>& ids);
// Device id → alias: one leading part of each hash, of one length for all,
// grown by the number of collisions until they are gone or the length is 32.
std::map<std::string, std::string> DeviceAliasLength(
    const std::map<std::string, std::string>& hashes);

struct ResolvedDevice {
  std::string id_comp;
  std::string id_device;
};

// ID_COMP-IDx, IDx being the real device id or a leading part of its hash;
// false after printing why not.
bool ResolveDeviceId(std::FILE* out, const std::string& id_device, ResolvedDevice& resolved);

}  // namespace corvane::cli
