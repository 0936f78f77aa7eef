#pragma once

// A child process on the slave side of a pseudo-terminal made here, driven
// from the master side as a user at a terminal would.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace corvane::testing {

class PtyChild {
 public:
  // Forks; the child runs `child`, which ends the process itself (exits,
  // execs); should it return, the child exits with 127.
  explicit PtyChild(const std::function<void()>& child);
  // Kills and reaps a child not yet waited for.
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Reads until `text` was seen, the child's side closed or `timeout`
  // passed; everything read so far.
  std::string ReadUntil(const std::string& text, std::chrono::milliseconds timeout);
  // True when all of `text` was written.
  bool Write(const std::string& text);
  bool EchoOn() const;
  // The child's wait status, once it ended; -1 when it was still running
  // after `bound` (it is then killed, and standard error says so).
  int Wait(std::chrono::milliseconds bound = std::chrono::seconds(120));

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

}  // namespace corvane::testing
