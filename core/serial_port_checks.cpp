/*
 * Both checks ignore the name and give one fixed answer.
 */
#include "core/serial_port_checks.h"

namespace corvane {

int IsVComNameValid(const std::string&) { return 0; }

bool VerifyPortBusy(const std::string&) { return false; }

}  // namespace corvane
