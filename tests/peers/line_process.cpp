/*
 * Runs a child program and collects the JSON lines it prints, so that a test can wait for one or
 * look back over them. Start spawns the child and a reader thread, which appends to `lines_` under
 * `mutex_` and wakes WaitFor; Count and Seen read the same list under the same lock. Stop ends the
 * child first and the reader second, and has to come before another Start, since a running thread
 * cannot be assigned over. EchoesFrom stands apart and tests a TCP echo from inside another
 * network namespace.
 */
#include "tests/peers/line_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/json_text.h"

extern char** environ;

namespace corvane::testing {

bool LineProcess::Start(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of the child; the copy that dup2 makes on descriptor 1 does
  // not inherit the flag and stays open there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // posix_spawn does not search PATH, so argv[0] has to be a path.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    pid_ = -1;
    return false;
  }
  out_ = pipe_fds[0];
  ended_ = false;
  reader_ = std::thread([this] {
    std::string pending;
    char buffer[4096];
    for (;;) {
      // Till the end of the output, or till nothing more comes once the
      // child is gone: a descendant of it may hold the pipe open.
      pollfd entry{out_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, 100);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) {
        // Looked at only when poll finds nothing, so output already in the pipe is still collected
        // after the child has ended.
        if (ended_) break;
        continue;
      }
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      size_t end;
      // A read may end in the middle of a line; the rest stays in `pending` until its newline
      // arrives. Lines that are not JSON are dropped.
      while ((end = pending.find('\n')) != std::string::npos) {
        Json::Value line;
        if (Core::ParseJson(pending.substr(0, end), line)) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(line);
          changed_.notify_all();
        }
        pending.erase(0, end + 1);
      }
    }
  });
  return true;
}

void LineProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // 300 rounds of 10 ms give the child about 3 seconds to end by itself.
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  // Set only after the child is reaped, and the reader is joined before `out_` is closed, so it
  // never polls a descriptor that is closed or already reused.
  ended_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

Json::Value LineProcess::WaitFor(const std::function<bool(const Json::Value&)>& match,
                                 int seconds, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  Json::Value found;
  // Each wake scans again from `from`. `match` runs with `mutex_` held, so it must not call back
  // into this object.
  changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (match(lines_[i])) {
        found = lines_[i];
        return true;
      }
    return false;
  });
  return found;
}

size_t LineProcess::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_.size();
}

bool LineProcess::Seen(const std::function<bool(const Json::Value&)>& match) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_)
    if (match(line)) return true;
  return false;
}

bool EchoesFrom(const std::string& ns, const std::string& ip, unsigned short port) {
  bool ok = false;
  // setns moves only the calling thread, so a thread of its own leaves the test in its namespace.
  // The join keeps the captured references valid.
  std::thread([&] {
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) return;
    ::close(target);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    const std::string hello = "hello through the router\n";
    char back[64] = {};
    // The 25 bytes may come back in pieces, so MSG_WAITALL gathers them; the zeroed rest of `back`
    // ends the text for the comparison. The 5-second timeouts bound each step.
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
         ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(hello.size()) &&
         ::recv(fd, back, hello.size(), MSG_WAITALL) == static_cast<ssize_t>(hello.size()) &&
         hello == back;
    ::close(fd);
  }).join();
  return ok;
}

}  // namespace corvane::testing
