#pragma once

#include <string>

#include "cli/command_line_base.h"

namespace corvane::cli {

class Operations;

// One run of cvcli: the log file, the library around the one command, and the
// exit status (the command's result modulo 256). A run whose standard output
// could not be written never ends with 0.
int Main(int argc, char** argv, Operations& operations);

// The arguments as the log shows them: the value of the proxy password
// option (any unique abbreviation, with "=" or as the next word) is "*****".
std::string LoggedCommandLine(const ArgumentQueue& arguments);

}  // namespace corvane::cli
