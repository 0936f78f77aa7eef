#pragma once

// The program entry of corvaned, shared with the simulated node.

#include "service/daemon.h"

namespace corvane {

// Command line (any argument but "--disable-daemonize": one usage line on
// standard error, status 2), the start-up checks (a failure is said on
// standard error, status 1; a main.conf that does not read is said on
// standard error and in the log, and the service goes on), daemonising or
// staying in the foreground, in both modes with the locked pid file (held by
// another service: said on standard error, status 1), signals, logging, the
// start task, and the main loop until something stops it; then ends the
// process with the stop code (without destroying static objects that threads
// still winding down may use). `components` replaces the daemon's platform
// components when given (the simulated node's stand-ins).
[[noreturn]] void ServiceMain(int argc, char** argv,
                              const Daemon::Components* components = nullptr);

// Detaches into the background and takes the locked pid file; returns only in
// the detached child and only on success. The parent waits for the child's
// word on the pid file: it ends with status 0 once the child holds it, else
// says why on standard error and ends with 1, as does the failing child.
void daemonize(const std::string& pidFile);

}  // namespace corvane
