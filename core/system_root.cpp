/*
 * Puts the directory named by an environment variable, read afresh on each call, in front of
 * absolute paths.
 */
#include "core/system_root.h"

#include <cstdlib>

namespace corvane::Core {

std::string SystemRoot() {
  const char* root = std::getenv("CORVANE_ROOT");
  if (!root || !*root) return {};
  std::string prefix(root);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // "/tmp/t/" has become "/tmp/t" here; a bare "/" counts as no prefix.
  return prefix == "/" ? std::string() : prefix;
}

std::string SystemPath(const std::string& absolute) {
  std::string root = SystemRoot();
  if (root.empty() || absolute.empty() || absolute.front() != '/') return absolute;
  return root + absolute;
}

}  // namespace corvane::Core
