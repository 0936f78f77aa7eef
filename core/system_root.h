#pragma once

#include <string>

namespace corvane::Core {

// Fixed system paths ("/etc/Quenmark/corvane/", "/var/log/corvane/", ...) are
// resolved through here. When the environment variable CORVANE_ROOT is set, it
// is put in front of every absolute path so tests run inside a private
// directory tree; unset, paths stand exactly as given.
std::string SystemPath(const std::string& absolute);

// The current prefix ("" when CORVANE_ROOT is unset or empty).
std::string SystemRoot();

}  // namespace corvane::Core
