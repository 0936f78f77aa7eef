/*
 * Forks a child onto a pseudo-terminal and keeps the master side to type into and read from.
 * Output gathers in one buffer for the object's lifetime. The child is reaped once, by Wait or
 * else by the destructor.
 */
#include "tests/support/pty_child.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "tests/support/process.h"

namespace corvane::testing {

PtyChild::PtyChild(const std::function<void()>& child) {
  pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
  // The parent leaves here, as does a failed fork with -1.
  if (pid_ != 0) return;
  child();
  ::_exit(127);
}

PtyChild::~PtyChild() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

std::string PtyChild::ReadUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything read so far, so text split across two reads is found, and text from an
  // earlier call matches at once.
  while (seen_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master_, POLLIN, 0};
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t got = ::read(master_, buffer, sizeof buffer);
    if (got <= 0) break;  // the child's side is gone
    seen_.append(buffer, static_cast<size_t>(got));
  }
  return seen_;
}

bool PtyChild::Write(const std::string& text) {
  return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool PtyChild::EchoOn() const {
  struct termios attributes;
  return ::tcgetattr(master_, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0;
}

int PtyChild::Wait(std::chrono::milliseconds bound) {
  // EndChild reaps the child even when it has to kill it, so the destructor must not signal a pid
  // that may by then be reused.
  reaped_ = true;
  return EndChild(pid_, "child on a pseudo-terminal", bound);
}

}  // namespace corvane::testing
