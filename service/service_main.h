#pragma once

// The program entry of corvaned, shared with the simulated node.

#include "service/daemon.h"

namespace corvane {

// Command line, daemonising with the pid file or staying in the foreground,
// signals, logging, the start task, and the main loop until something stops
// it; then ends the process with the stop code (without destroying static
// objects that threads still winding down may use). `components` replaces
// the daemon's platform components when given (the simulated node's
// stand-ins).
[[noreturn]] void ServiceMain(int argc, char** argv,
                              const Daemon::Components* components = nullptr);

// Detaches into the background and takes the locked pid file; returns only in
// the detached child and only on success (else exit status 0 for the parent,
// 1 for a child that fails).
void daemonize(const std::string& pidFile);

}  // namespace corvane
