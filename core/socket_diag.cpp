#include "core/socket_diag.h"

#include <linux/netlink.h>

#include <atomic>
#include <cerrno>

#include "core/netlink_socket.h"
#include "core/sock_diag_wire.h"
#include "core/tools.h"

namespace corvane::Core {

namespace {

// The kernel answers within the request's own system call; the bound only
// covers a kernel that does not.
constexpr int64_t kAnswerWaitMs = 1000;

class KernelSocketDiag : public SocketDiag {
 public:
  std::optional<Socket> Find(const TcpEndpoint& local, const TcpEndpoint& remote) override {
    // One netlink socket per query: queries come from any thread, and an
    // answer that comes too late can never be taken for the next one's.
    const Netlink::Socket link(NETLINK_SOCK_DIAG);
    if (!link.Open()) return std::nullopt;
    SockDiag::Query query;
    query.sequence = 1;
    query.port_id = link.PortId();
    query.local = local;
    query.remote = remote;
    const auto request = SockDiag::EncodeRequest(query);
    if (!link.Send(request.data(), request.size())) return std::nullopt;
    uint8_t answer[SockDiag::kMaxAnswerSize];
    const int64_t deadline = Tools::SteadyTime() + kAnswerWaitMs;
    for (;;) {
      const ssize_t got = link.Receive(answer, sizeof answer, deadline);
      if (got <= 0) return std::nullopt;
      const SockDiag::Answer read =
          SockDiag::ParseAnswer(answer, static_cast<size_t>(got), query);
      if (read.outcome == SockDiag::Outcome::kRecord)
        return Socket{read.record.state, read.record.uid};
      if (read.outcome != SockDiag::Outcome::kNothing) return std::nullopt;
      // Nothing of this query in that datagram: the next one may hold it.
    }
  }
};

KernelSocketDiag& Kernel() {
  static KernelSocketDiag* kernel = new KernelSocketDiag();  // used by detached threads too
  return *kernel;
}

std::atomic<SocketDiag*> g_replacement{nullptr};

}  // namespace

SocketDiag& SocketDiag::Instance() {
  SocketDiag* replacement = g_replacement.load();
  return replacement ? *replacement : Kernel();
}

void SocketDiag::Replace(SocketDiag* replacement) { g_replacement.store(replacement); }

}  // namespace corvane::Core
