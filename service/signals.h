#pragma once

// The service's signal handling. SIGINT, SIGTERM and SIGHUP are recorded by
// the handler and served on the main loop: a warning, a backtrace, the
// daemon's reset, then a stop with the signal number. SIGFPE, SIGILL,
// SIGSEGV and SIGABRT cannot be resumed: the handler writes what it can and
// ends the process by the signal. SIGPIPE is ignored.

namespace corvane {

void InstallSignalHandlers();

// The calling thread's stack, as warnings: "backtrace:" then "#%d: %s".
void log_backtrace();

}  // namespace corvane
