/*
 * Runs stress-ng as a child process with its output discarded; the constructor spawns it, and the
 * destructor ends and reaps it, so no load or zombie outlives the object.
 */
#include "tests/support/cpu_load.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane::testing {

CpuLoad::CpuLoad(std::chrono::seconds ceiling) {
  const std::string timeout = std::to_string(ceiling.count()) + "s";
  std::vector<std::string> words = {"/usr/bin/stress-ng", "--cpu", "0", "--timeout", timeout,
                                    "--quiet"};
  // These pointers refer into the strings of `words`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // If the spawn fails, pid_ keeps its -1: Running() is then false and the destructor has nothing
  // to stop.
  if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

CpuLoad::~CpuLoad() {
  if (pid_ <= 0) return;
  // stress-ng stops its workers on SIGTERM; a stuck one is killed after 10 s.
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace corvane::testing
