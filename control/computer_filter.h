#pragma once

#include <string>

namespace corvane::control {

// Which computers a list asks for: a scope word ("local", "remote", "other",
// "my", "all"), optionally preceded by a state word ("online", "offline") and
// a "-". "remote" means the account's other computers, "other" those of other
// users that reach this account through invitations.
struct ComputerFilter {
  bool local = false;
  bool remote = false;
  bool other = false;
  bool online = false;
  bool offline = false;
};

// False for an invalid text (empty, a "-" at either end or twice, an unknown
// word, a state word with "local" or where `allowState` is false).
bool ParseComputerFilter(const std::string& text, ComputerFilter& filter, bool allowState);

}  // namespace corvane::control
