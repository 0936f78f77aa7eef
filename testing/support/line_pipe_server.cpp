/*
 * Creates a FIFO and runs a thread that cuts the bytes written to it into lines for the handler.
 * The constructor starts the thread when both the FIFO and an eventfd are open; the destructor
 * signals the eventfd, joins, then closes and removes. The handler runs on the serving thread, so
 * what it uses must outlive the server.
 */
#include "testing/support/line_pipe_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace corvane::testing {

LinePipeServer::LinePipeServer(std::filesystem::path path, std::size_t maxLine, std::string label,
                               Handler handler)
    : path_(std::move(path)), maxLine_(maxLine), handler_(std::move(handler)) {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  if (::mkfifo(path_.c_str(), 0600) != 0) {
    std::perror((label + ": mkfifo").c_str());
    return;
  }
  // Non-blocking, so a read that finds nothing returns and the loop goes back to poll, where the
  // stop signal is noticed.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (fd_ >= 0 && stopFd_ >= 0) thread_ = std::thread(&LinePipeServer::Serve, this);
}

LinePipeServer::~LinePipeServer() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) ::close(fd_);
  if (stopFd_ >= 0) ::close(stopFd_);
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

void LinePipeServer::Serve() {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    char buffer[65536];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got <= 0) continue;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      handler_(line);
    }
    // Checked after the complete lines are cut off, so many short lines read together are not
    // counted against maxLine_.
    if (pending.size() > maxLine_) pending.clear();
  }
}

}  // namespace corvane::testing
