#pragma once

#include <string>

namespace tilo {

// Path of the running program, read from "/proc/self/exe" until it is known;
// empty (after an error line) when the link cannot be read.
const std::string& get_daemon_path();

}  // namespace tilo
