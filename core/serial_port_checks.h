#pragma once

#include <string>

namespace corvane {

// Serial-port checks used when a port gets a new virtual name. This platform
// has no serial-port driver, so every name is usable and no port is busy.
// 0: the name can be used.
int IsVComNameValid(const std::string& name);
// True would mean a port of that name is in use.
bool VerifyPortBusy(const std::string& name);

}  // namespace corvane
