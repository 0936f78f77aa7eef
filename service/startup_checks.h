#pragma once

// What the service needs before it detaches or starts anything: its data and
// log directories and the directory of its pid file (taken in either mode). Missing
// directories are made with their modes; what still cannot be used is named,
// so that the starting command can say it on standard error instead of a
// background process ending unseen.

#include <string>

namespace corvane {

// Empty when everything is usable, else one line naming the first thing that
// is not (what it is, its path and why).
std::string StartupProblem();

// Empty when the local control link's TLS context can be made, else one line
// that says it cannot and why: without it no client can ever reach the
// service, so the service must not start and listen for nobody.
std::string ControlLinkProblem();

// Empty when main.conf reads as a JSON object or does not exist yet, else one
// line naming the file and why it does not. The service still runs, on the
// defaults, and leaves the file as it is; the line is how its operator hears
// that the configured port, server and levels are not in use.
std::string ConfigFileProblem();

}  // namespace corvane
