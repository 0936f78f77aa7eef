/*
 * Turns a filter text into flags, scope first and state second. "offline-my" gives local, remote
 * and offline; "remote" alone gives remote with both online and offline.
 */
#include "control/computer_filter.h"

namespace corvane::control {

bool ParseComputerFilter(const std::string& text, ComputerFilter& filter, bool allowState) {
  // Cleared first, so the early failures below leave no flag set.
  filter = ComputerFilter();
  if (text.empty()) return false;
  std::string state;
  std::string scope = text;
  const size_t dash = text.find('-');
  if (dash != std::string::npos) {
    if (dash == 0 || dash + 1 == text.size() || text.find('-', dash + 1) != std::string::npos)
      return false;
    state = text.substr(0, dash);
    scope = text.substr(dash + 1);
    if (!allowState) return false;
  }
  if (scope == "local") {
    if (!state.empty()) return false;
    filter.local = true;
  } else if (scope == "remote") {
    filter.remote = true;
  } else if (scope == "other") {
    filter.other = true;
  } else if (scope == "my") {
    filter.local = filter.remote = true;
  } else if (scope == "all") {
    filter.local = filter.remote = filter.other = true;
  } else {
    return false;
  }
  if (state.empty()) {
    filter.online = filter.offline = true;
  } else if (state == "online") {
    filter.online = true;
  } else if (state == "offline") {
    filter.offline = true;
  } else {
    // The scope flags are already set here and must be taken back, so that an unknown state also
    // leaves the filter empty.
    filter = ComputerFilter();
    return false;
  }
  return true;
}

}  // namespace corvane::control
