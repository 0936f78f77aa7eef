#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "core/socket_diag.h"

namespace corvane::testing {

// Answers the socket queries in the kernel's place while it lives: it
// replaces the process-wide instance and puts the real one back at its end.
// Until told otherwise it has no answer for any socket, as a kernel without
// socket diagnostics, so owners are looked up in the connection table.
class ScriptedSocketDiag : public Core::SocketDiag {
 public:
  ScriptedSocketDiag();
  ~ScriptedSocketDiag() override;
  ScriptedSocketDiag(const ScriptedSocketDiag&) = delete;
  ScriptedSocketDiag& operator=(const ScriptedSocketDiag&) = delete;

  // Every socket asked for from now on is established and owned by `uid`.
  void AnswerOwner(uint32_t uid) { owner_ = uid; }
  // No answer for any socket from now on.
  void AnswerNothing() { owner_ = -1; }
  // Queries seen so far.
  int Queries() const { return queries_; }

  std::optional<Socket> Find(const Core::TcpEndpoint& local,
                             const Core::TcpEndpoint& remote) override;

 private:
  std::atomic<int64_t> owner_{-1};
  std::atomic<int> queries_{0};
};

}  // namespace corvane::testing
