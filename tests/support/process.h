#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvane::testing {

// Far longer than any program a test runs takes on a loaded machine, and well
// inside ctest's time for a test: a program still running then has hung.
constexpr std::chrono::milliseconds kProgramBound = std::chrono::seconds(120);

// Runs a program with arguments (no shell), waits for it and returns its
// exit status, or -1 when it could not be started or did not exit normally.
// Standard output and error are captured into `output` when given. A program
// still running after `bound` is killed (standard error names it) and gives -1.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
               std::chrono::milliseconds bound = kProgramBound);

// The exit status in a wait status; -1 for a program that did not exit
// normally, or for the -1 of a wait that gave up.
int ExitStatus(int wait_status);

// The wait status of a child (or adopted descendant); -1 after the time-out,
// the child left running.
int WaitPid(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The wait status of a child once it has ended; one still running after
// `bound` is killed and reaped, and gives -1 after a line on standard error
// that names `what`.
int EndChild(pid_t pid, const std::string& what, std::chrono::milliseconds bound = kProgramBound);

}  // namespace corvane::testing
