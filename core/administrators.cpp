/*
 * Decides from the system's user and group databases whether a user counts as an administrator,
 * and logs refusals. CheckAdministrator relies on IsAdministrator, which tests the uid first and
 * the configured group after it. No result is kept here, so each check asks the databases again.
 */
#include "core/administrators.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/logging.h"
#include "core/settings_global.h"

namespace corvane::Core {

namespace {

// The buffer size the lookups of the user database want.
std::vector<char> LookupBuffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; either way this is only a start, as the
  // callers grow the buffer.
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

}  // namespace

bool IsAdministrator(const std::string& user) {
  if (user.empty()) return false;
  std::vector<char> buffer = LookupBuffer();
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small. An unknown user or another error ends the loop with
  // `found` null.
  while (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found) return false;
  // Tested before the group, so root passes even when the configured group does not exist.
  if (entry.pw_uid == 0) return true;

  const std::string name = Settings::Global::Get(kAdminGroupKey, kDefaultAdminGroup);
  if (name.empty()) return false;
  std::vector<char> group_buffer = LookupBuffer();
  group group_entry{};
  group* group_found = nullptr;
  while (::getgrnam_r(name.c_str(), &group_entry, group_buffer.data(), group_buffer.size(),
                      &group_found) == ERANGE)
    group_buffer.resize(group_buffer.size() * 2);
  if (!group_found) return false;

  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  // On failure `count` holds the number needed: with 100 groups the first call fails at 64 and the
  // second has room for 100. Doubling covers a count that did not grow, so the loop always moves
  // on.
  while (::getgrouplist(user.c_str(), entry.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count) > groups.size() ? static_cast<size_t>(count)
                                                             : groups.size() * 2);
    count = static_cast<int>(groups.size());
  }
  // Drops the unused entries, whose zeros would otherwise match a group with gid 0.
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), group_entry.gr_gid) != groups.end();
}

bool CheckAdministrator(const std::string& user, const std::string& action) {
  if (IsAdministrator(user)) return true;
  const std::string group = Settings::Global::Get(kAdminGroupKey, kDefaultAdminGroup);
  CV_LOGGER(0).Info("%s refused: '%s' is neither root nor a member of '%s'", action.c_str(),
                    user.c_str(), group.c_str());
  return false;
}

}  // namespace corvane::Core
