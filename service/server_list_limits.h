#pragma once

// Ceilings on the lists the central server sends. A server (or whatever sits
// in its place) could otherwise make the session hold and walk lists of any
// length; what lies past a ceiling is ignored, in member order.

#include <json/value.h>

#include <cstddef>

namespace corvane::ServerListLimits {

constexpr size_t kAccounts = 4096;
constexpr size_t kNodesPerAccount = 4096;
constexpr size_t kDevicesPerNode = 1024;
constexpr size_t kAddressesPerNode = 64;  // "addr" entries
constexpr size_t kInvites = 16384;        // in one message, all accounts together
constexpr size_t kConnections = 16384;    // likewise
constexpr size_t kBanners = 256;
constexpr size_t kTeamMembers = 4096;
constexpr size_t kTcpAddresses = 64;

// `x_accs` itself when every list is within its ceiling; otherwise a copy in
// `trimmed` without the excess, and that copy is returned.
const Json::Value& BoundAccountData(const Json::Value& x_accs, Json::Value& trimmed);
// Likewise for a team object's members ("m").
const Json::Value& BoundTeam(const Json::Value& team, Json::Value& trimmed);

}  // namespace corvane::ServerListLimits
