#pragma once

#include <string>

namespace corvane::Core {

// The configuration key naming the group whose members may change what the
// service does for every user, and its default (Debian's administrators).
inline constexpr const char* kAdminGroupKey = "admin_group";
inline constexpr const char* kDefaultAdminGroup = "sudo";

// True for root (uid 0) and for a member of the group named by
// "admin_group", primary or supplementary, as the user database says now.
// False for a user or group that does not exist.
bool IsAdministrator(const std::string& user);

// IsAdministrator for a request to do `action`; a refusal is logged as one
// info line naming the user.
bool CheckAdministrator(const std::string& user, const std::string& action);

}  // namespace corvane::Core
