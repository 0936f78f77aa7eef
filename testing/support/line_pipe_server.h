#pragma once

// A named pipe served on its own thread, one line at a time: what a test
// outside the process writes there reaches `handler` line by line, in order.
// The pipe is opened for writing too, so it never reads end-of-file between
// two outside writers. Stopping (destruction) joins the thread and removes
// the pipe file.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace corvane::testing {

class LinePipeServer {
 public:
  using Handler = std::function<void(const std::string& line)>;

  // Makes the pipe at `path` (replacing what was there) and serves it until
  // destruction. A partial line longer than `maxLine` bytes is dropped, as
  // no command is that long. `label` names the server in error messages.
  LinePipeServer(std::filesystem::path path, std::size_t maxLine, std::string label,
                 Handler handler);
  ~LinePipeServer();
  LinePipeServer(const LinePipeServer&) = delete;
  LinePipeServer& operator=(const LinePipeServer&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void Serve();

  std::filesystem::path path_;
  std::size_t maxLine_;
  Handler handler_;
  int fd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace corvane::testing
