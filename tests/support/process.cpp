/*
 * Runs child processes under a deadline, so that a hung program fails a test and does not stall
 * it. RunProgram spawns the program, drains its output through ReadOutput when asked to, and hands
 * a child not yet reaped to EndChild with the time that is left. WaitPid and EndChild share the
 * polling loop in WaitUntil and differ in what follows a time-out: WaitPid leaves the child
 * running, EndChild kills it.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative time-out as waiting for ever. Part milliseconds are
// dropped, so 0.4 ms counts as none left.
int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Reads what the program writes until the end of its output, its own end
// (a descendant may hold the pipe on) or the deadline. True when the program
// ended, with its wait status in `status`.
bool ReadOutput(int fd, pid_t pid, Clock::time_point deadline, std::string& output,
                int& status) {
  bool ended = false;
  for (;;) {
    const int left = MillisecondsLeft(deadline);
    if (left == 0) return ended;
    pollfd entry{fd, POLLIN, 0};
    // Waits in slices of at most 100 ms to check in between whether the program ended. Once it
    // has, a zero wait just drains what the pipe still holds.
    const int ready = ::poll(&entry, 1, ended ? 0 : std::min(left, 100));
    if (ready < 0 && errno == EINTR) continue;
    if (ready > 0) {
      char buffer[4096];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
    }
    // The end of the output, an error, or nothing more once the program ended.
    if (ready != 0 || ended) return ended;
    // Loops once more after the program ended, as it may have written between the poll and this
    // check.
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
  }
}

enum class Waited { kEnded, kRunning, kFailed };

Waited WaitUntil(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    // Checked before the deadline, so a child that has already ended is reaped even with a bound
    // of 0.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return Waited::kEnded;
    if (done < 0 && errno != EINTR) return Waited::kFailed;
    if (Clock::now() > deadline) return Waited::kRunning;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, std::string* output,
               std::chrono::milliseconds bound) {
  if (argv.empty()) return -1;
  const auto deadline = Clock::now() + bound;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    // The pipe is close-on-exec, but the copies made by dup2 are not, so the program keeps just
    // its standard output and error.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this write end stayed open here, reading would never reach the end of the output.
  if (output) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (output) ::close(pipe_fds[0]);
    return -1;
  }
  int status = 0;
  bool ended = false;
  if (output) {
    ended = ReadOutput(pipe_fds[0], pid, deadline, *output, status);
    ::close(pipe_fds[0]);
  }
  // Also reached when the program closed its output but runs on; it then has the rest of the bound
  // to end.
  if (!ended) {
    std::string what = "program";
    for (const auto& word : argv) what += " " + word;
    status = EndChild(pid, what,
                      std::chrono::milliseconds(MillisecondsLeft(deadline)));
  }
  return ExitStatus(status);
}

int ExitStatus(int wait_status) {
  // An exit with 3 gives 3; death by a signal gives -1.
  return wait_status != -1 && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

int WaitPid(pid_t pid, std::chrono::milliseconds timeout) {
  int status = 0;
  return WaitUntil(pid, Clock::now() + timeout, status) == Waited::kEnded ? status : -1;
}

int EndChild(pid_t pid, const std::string& what, std::chrono::milliseconds bound) {
  int status = 0;
  switch (WaitUntil(pid, Clock::now() + bound, status)) {
    case Waited::kEnded:
      return status;
    case Waited::kRunning:
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      std::fprintf(stderr, "%s (pid %d) did not end within %lld ms: killed\n", what.c_str(),
                   static_cast<int>(pid), static_cast<long long>(bound.count()));
      return -1;
    case Waited::kFailed:
      break;
  }
  return -1;
}

}  // namespace corvane::testing
