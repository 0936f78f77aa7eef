#include "net/tls_acceptor.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/tools.h"
#include "core/transport_errors.h"
#include "net/ssl_certificates.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "net/tcp_acceptor.h"
#include "net/thread_count.h"

namespace corvane::Net {

namespace {

// The address of a peer text "[address]:port".
std::string SourceOf(const std::string& peer) {
  const size_t close = peer.find(']');
  if (!peer.empty() && peer[0] == '[' && close != std::string::npos) return peer.substr(1, close - 1);
  return peer;
}

// The network an address belongs to for the per-prefix cap: its /24 for IPv4
// (IPv4-mapped IPv6 included), its /64 for IPv6; a text that is no address
// stands for itself.
std::string PrefixOf(const std::string& source) {
  const std::string address = source.substr(0, source.find('%'));  // no zone
  unsigned char bytes[16];
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1)
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
           std::to_string(bytes[2]) + ".0/24";
  if (::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return source;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes, kMapped, sizeof kMapped) == 0)
    return std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + ".0/24";
  char text[INET6_ADDRSTRLEN];
  unsigned char network[16] = {};
  std::memcpy(network, bytes, 8);
  if (!::inet_ntop(AF_INET6, network, text, sizeof text)) return source;
  return std::string(text) + "/64";
}

struct Incoming {
  int socket;
  std::string peer;
  int64_t accepted_at;
  std::string owner;
};

// Accepted sockets whose owner is still to be found; past this many the
// accept thread waits (and the kernel's backlog holds what comes).
constexpr size_t kMaxArrivals = 1024;

// What the hand-off threads of the TCP acceptor and the handshake thread
// share; it outlives the acceptor as long as one of them still runs.
struct Shared {
  std::string name;
  TLSAcceptor::Limits limits;
  TLSAcceptor::OnTransport callback;
  TLSAcceptor::PollCall poll;
  std::shared_ptr<ThreadCount> threads;  // the acceptor's, across launches
  int wake = -1;  // eventfd

  std::mutex mutex;
  SSL::Context context;  // guarded by mutex
  std::vector<Incoming> queue;
  std::map<std::string, int> per_source;
  std::map<std::string, int> per_prefix;
  std::map<std::string, int> per_owner;
  std::atomic<int> unfinished{0};
  bool stopping = false;
  int64_t last_refusal_log = 0;

  // From the accept thread to the owner thread (only with owner_of), so the
  // lookups never hold up the next accept.
  std::mutex arrivals_mutex;
  std::condition_variable arrivals_changed;
  std::deque<Incoming> arrivals;  // guarded by arrivals_mutex
  bool arrivals_stopping = false;

  ~Shared() {
    // Admitted sockets the handshake thread never took (it ended early),
    // and accepted ones whose owner was never looked up.
    for (const Incoming& incoming : queue) ::close(incoming.socket);
    for (const Incoming& incoming : arrivals) ::close(incoming.socket);
    if (wake >= 0) ::close(wake);
  }

  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake, &one, sizeof one);
  }

  // Counts a new handshake in; false when it must be refused.
  bool Admit(const Incoming& incoming) {
    const std::string source = SourceOf(incoming.peer);
    const std::string prefix = PrefixOf(source);
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    // Read by value: a refusal must not keep references into the maps.
    const auto source_entry = per_source.find(source);
    const int from_source = source_entry == per_source.end() ? 0 : source_entry->second;
    const auto prefix_entry = per_prefix.find(prefix);
    const int from_prefix = prefix_entry == per_prefix.end() ? 0 : prefix_entry->second;
    const auto owner_entry = per_owner.find(incoming.owner);
    const int of_owner = owner_entry == per_owner.end() ? 0 : owner_entry->second;
    const int in_all = unfinished.load();
    const bool over_source = limits.per_source > 0 && from_source >= limits.per_source;
    const bool over_prefix = limits.per_prefix > 0 && from_prefix >= limits.per_prefix;
    const bool over_owner = limits.per_owner > 0 && of_owner >= limits.per_owner;
    const bool over_total = in_all >= limits.total;
    if (over_source || over_prefix || over_owner || over_total) {
      // One line a second at most: a flood must not flood the log too.
      const int64_t now = Core::Tools::SteadyTime();
      if (now - last_refusal_log >= 1000) {
        last_refusal_log = now;
        if (over_owner)
          CV_LOGGER(0).Warning("Refused '%s': %d unfinished handshakes of '%s'",
                               incoming.peer.c_str(), of_owner, incoming.owner.c_str());
        else
          CV_LOGGER(0).Warning(
              "Refused '%s': %d unfinished handshakes from there, %d from %s, %d in all",
              incoming.peer.c_str(), from_source, from_prefix, prefix.c_str(), in_all);
      }
      return false;
    }
    ++per_source[source];
    ++per_prefix[prefix];
    if (limits.per_owner > 0) ++per_owner[incoming.owner];
    ++unfinished;
    queue.push_back(incoming);
    return true;
  }

  // Admits a socket whose owner is known, or closes it.
  void AdmitOrClose(const Incoming& incoming) {
    if (!Admit(incoming)) {
      ::close(incoming.socket);
      return;
    }
    Wake();
  }

  // Hands an accepted socket to the owner thread; waits while it has
  // kMaxArrivals. Closed when the acceptor stops.
  void Arrive(Incoming incoming) {
    std::unique_lock<std::mutex> lock(arrivals_mutex);
    arrivals_changed.wait(lock, [&] { return arrivals_stopping || arrivals.size() < kMaxArrivals; });
    if (arrivals_stopping) {
      lock.unlock();
      ::close(incoming.socket);
      return;
    }
    arrivals.push_back(std::move(incoming));
    arrivals_changed.notify_all();
  }

  void StopArrivals() {
    std::lock_guard<std::mutex> lock(arrivals_mutex);
    arrivals_stopping = true;
    arrivals_changed.notify_all();
  }

  void Release(const std::string& peer, const std::string& owner) {
    const std::string source = SourceOf(peer);
    std::lock_guard<std::mutex> lock(mutex);
    const auto mine = per_owner.find(owner);
    if (mine != per_owner.end() && --mine->second <= 0) per_owner.erase(mine);
    const auto it = per_source.find(source);
    if (it != per_source.end() && --it->second <= 0) per_source.erase(it);
    const auto network = per_prefix.find(PrefixOf(source));
    if (network != per_prefix.end() && --network->second <= 0) per_prefix.erase(network);
    --unfinished;
  }
};

struct Handshake {
  int socket;
  std::string peer;
  int64_t accepted_at;
  ::SSL* connection;
  short events;
  std::string owner;
  // Bytes read when this side first answered; -1 before that.
  int64_t read_at_answer = -1;
};

}  // namespace

class TLSAcceptorImpl : public TLSAcceptor {
 public:
  TLSAcceptorImpl(std::string name, SSL::Context context, Limits limits, PollCall poll)
      : name_(std::move(name)), context_(std::move(context)), limits_(limits),
        poll_(std::move(poll)) {
    if (limits_.handshake_ms <= 0) limits_.handshake_ms = GetHandshakeTimeout();
  }
  ~TLSAcceptorImpl() override {
    Terminate();
    if (const int left = AwaitThreads(ThreadCount::kOwnerBoundMs))
      CV_LOGGER(0).Warning("%d hand-off threads still run", left);
  }

  bool Launch(OnTransport callback, const std::string& port, const std::string& host,
              bool reuseAddress) override;
  void SetContext(SSL::Context context) override;
  void Terminate() override;
  int AwaitThreads(int64_t bound_ms) override { return threads_->Await(bound_ms); }
  int Unfinished() const override {
    std::lock_guard<std::mutex> lock(context_mutex_);
    return shared_ ? shared_->unfinished.load() : 0;
  }

 private:
  static void Worker(std::shared_ptr<Shared> shared, std::string thread_name);
  static void Owners(std::shared_ptr<Shared> shared, std::string thread_name);

  const std::string name_;
  mutable std::mutex context_mutex_;  // context_, shared_ and its context
  SSL::Context context_;
  Limits limits_;
  const PollCall poll_;
  TCPAcceptor::Ptr acceptor_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  std::thread owners_;  // with Limits::owner_of
  // The hand-off threads; shared with them, so one the bounded wait gave up
  // on still finds it.
  const std::shared_ptr<ThreadCount> threads_ = std::make_shared<ThreadCount>();
};

namespace {

void Discard(Shared& shared, Handshake& handshake) {
  SSL_free(handshake.connection);
  handshake.connection = nullptr;
  ::close(handshake.socket);
  shared.Release(handshake.peer, handshake.owner);
}

// Runs the finished handshake's owner call on a thread of its own: the owner
// may take its time, the handshake thread may not.
void HandOver(const std::shared_ptr<Shared>& shared, Handshake& handshake) {
  ::SSL* connection = handshake.connection;
  const int socket = handshake.socket;
  const std::string peer = handshake.peer;
  const std::string owner = handshake.owner;
  handshake.connection = nullptr;
  shared->Release(peer, owner);
  shared->threads->Enter();
  try {
    std::thread([shared = std::shared_ptr<Shared>(shared), connection, socket, peer, owner]() mutable {
      const std::shared_ptr<ThreadCount> threads = shared->threads;
      threads->Adopt();
      Core::Tools::SetThreadName(("tls-hand-off:" + peer).c_str());
      {
        TLSAcceptor::Accepted accepted;
        accepted.peer = peer;
        accepted.owner = owner;
        accepted.descriptor = socket;
        accepted.transport =
            IO::CreateSSLTransport(shared->name + peer, connection, true, &accepted.peer_serial,
                                   IO::PeerCheck::kAny, &accepted.identity);
        if (!accepted.transport)
          ::close(socket);
        else
          shared->callback(std::move(accepted));
      }
      // The owner's callback goes with the last reference to what is shared,
      // before the count drops: an owner that saw it drop may be gone.
      shared.reset();
      OPENSSL_thread_stop();
      threads->Leave();
    }).detach();
  } catch (const std::system_error& e) {
    shared->threads->Leave();
    CV_LOGGER(0).Error("Cannot start a thread for '%s': %s", peer.c_str(), e.what());
    SSL_free(connection);
    ::close(socket);
  }
}

// Starts the handshake of a new socket; false (socket closed) when it cannot.
bool Begin(Shared& shared, const SSL::Context& context, const Incoming& incoming,
           Handshake& handshake) {
  handshake = Handshake{incoming.socket, incoming.peer, incoming.accepted_at, nullptr, POLLIN,
                        incoming.owner};
  if (!context) {
    CV_LOGGER(0).Warning("No TLS context yet; connection from '%s' closed", incoming.peer.c_str());
    ::close(incoming.socket);
    shared.Release(incoming.peer, incoming.owner);
    return false;
  }
  ::SSL* connection = SSL_new(context.get());
  const int flags = ::fcntl(incoming.socket, F_GETFL);
  if (!connection || flags < 0 || SSL_set_fd(connection, incoming.socket) != 1 ||
      ::fcntl(incoming.socket, F_SETFL, flags | O_NONBLOCK) != 0) {
    CV_LOGGER(0).Error("Unable to setup SSL connection for '%s'", incoming.peer.c_str());
    SSL_free(connection);
    ::close(incoming.socket);
    shared.Release(incoming.peer, incoming.owner);
    return false;
  }
  SSL_set_options(connection, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_mode(connection, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  handshake.connection = connection;
  return true;
}

enum class Step { kPending, kDone, kFailed };

Step Advance(Handshake& handshake) {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_accept(handshake.connection);
  const int system_error = errno;
  if (result == 1) return Step::kDone;
  const int code = SSL_get_error(handshake.connection, result);
  if (code == SSL_ERROR_WANT_READ) {
    handshake.events = POLLIN;
    return Step::kPending;
  }
  if (code == SSL_ERROR_WANT_WRITE) {
    handshake.events = POLLOUT;
    return Step::kPending;
  }
  const int error = TlsErrorToErrno(code, system_error, true);
  CV_LOGGER(0).Error("Failed to perform SSL accept from '%s': %s (%d)", handshake.peer.c_str(),
                     code == SSL_ERROR_SSL ? TlsErrorText().c_str() : IO::ErrorText(error).c_str(),
                     error);
  return Step::kFailed;
}

// Notes how much the peer had sent when this side first answered.
void NoteAnswer(Handshake& handshake) {
  if (handshake.read_at_answer < 0 && BIO_number_written(SSL_get_wbio(handshake.connection)) > 0)
    handshake.read_at_answer =
        static_cast<int64_t>(BIO_number_read(SSL_get_rbio(handshake.connection)));
}

int64_t DeadlineOf(const Shared& shared, const Handshake& handshake) {
  // Until the first byte a peer gets the short bound; one that sent its
  // first flight and nothing after this side's answer the hello bound; a
  // progressing one the long.
  const int64_t read = static_cast<int64_t>(BIO_number_read(SSL_get_rbio(handshake.connection)));
  if (read == 0) return handshake.accepted_at + shared.limits.silent_ms;
  const bool hello_only = handshake.read_at_answer < 0 || read == handshake.read_at_answer;
  if (hello_only && shared.limits.hello_ms > 0)
    return handshake.accepted_at + shared.limits.hello_ms;
  return handshake.accepted_at + shared.limits.handshake_ms;
}

}  // namespace

bool TLSAcceptorImpl::Launch(OnTransport callback, const std::string& port,
                             const std::string& host, bool reuseAddress) {
  auto log = CV_LOGGER(0);
  Terminate();
  if (!callback) {
    log.Error("Bad arguments: no callback");
    return false;
  }
  auto shared = std::make_shared<Shared>();
  shared->name = name_;
  shared->limits = limits_;
  shared->callback = std::move(callback);
  shared->poll = poll_;
  shared->threads = threads_;
  shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (shared->wake < 0) {
    log.Error("eventfd() failed: %d", errno);
    return false;
  }
  try {
    thread_ = std::thread(&TLSAcceptorImpl::Worker, shared, "tls:" + host + ":" + port);
    if (limits_.owner_of)
      owners_ = std::thread(&TLSAcceptorImpl::Owners, shared, "owner:" + host + ":" + port);
  } catch (const std::system_error& e) {
    log.Error("Cannot start the handshake thread: %s", e.what());
    {
      std::lock_guard<std::mutex> lock(context_mutex_);
      shared_ = shared;
    }
    Terminate();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    shared_ = shared;
    std::lock_guard<std::mutex> shared_lock(shared->mutex);
    shared->context = context_;
  }
  acceptor_ = TCPAcceptor::CreateInline();
  acceptor_->SetIPv6Only(ipv6_only_);
  const bool listening = acceptor_->Launch(
      [shared](int socket, std::string peer) {
        Incoming incoming{socket, std::move(peer), Core::Tools::SteadyTime(), ""};
        // Finding the owner takes system calls (and, where the kernel gives
        // no answer, a read of the whole connection table): it is done on
        // the owner thread, so one user's stream of connections never keeps
        // this thread from taking the next user's.
        if (shared->limits.owner_of)
          shared->Arrive(std::move(incoming));
        else
          shared->AdmitOrClose(incoming);
      },
      port, host, reuseAddress);
  if (!listening) Terminate();
  return listening;
}

void TLSAcceptorImpl::SetContext(SSL::Context context) {
  std::lock_guard<std::mutex> lock(context_mutex_);
  context_ = std::move(context);
  if (!shared_) return;
  std::lock_guard<std::mutex> shared_lock(shared_->mutex);
  shared_->context = context_;
}

void TLSAcceptorImpl::Terminate() {
  std::shared_ptr<Shared> shared;
  {
    std::lock_guard<std::mutex> lock(context_mutex_);
    shared = std::move(shared_);
  }
  // An accept waiting for room among the arrivals gives up first.
  if (shared) shared->StopArrivals();
  if (acceptor_) acceptor_->Terminate();
  acceptor_.reset();
  if (shared) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->stopping = true;
    }
    shared->Wake();
  }
  for (std::thread* thread : {&owners_, &thread_}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() != std::this_thread::get_id())
      thread->join();
    else
      thread->detach();
  }
}

void TLSAcceptorImpl::Owners(std::shared_ptr<Shared> shared, std::string thread_name) {
  Core::Tools::SetThreadName(thread_name.c_str());
  for (;;) {
    std::deque<Incoming> batch;
    {
      std::unique_lock<std::mutex> lock(shared->arrivals_mutex);
      shared->arrivals_changed.wait(
          lock, [&] { return shared->arrivals_stopping || !shared->arrivals.empty(); });
      if (shared->arrivals_stopping) break;
      batch.swap(shared->arrivals);
      shared->arrivals_changed.notify_all();  // room for a waiting accept
    }
    for (Incoming& incoming : batch) {
      bool stopping;
      {
        std::lock_guard<std::mutex> lock(shared->arrivals_mutex);
        stopping = shared->arrivals_stopping;
      }
      if (stopping) {
        ::close(incoming.socket);
        continue;
      }
      incoming.owner = shared->limits.owner_of(incoming.socket);
      shared->AdmitOrClose(incoming);
    }
  }
  // Nothing arrives any more: what came meanwhile is closed here.
  std::deque<Incoming> left;
  {
    std::lock_guard<std::mutex> lock(shared->arrivals_mutex);
    left.swap(shared->arrivals);
  }
  for (const Incoming& incoming : left) ::close(incoming.socket);
}

void TLSAcceptorImpl::Worker(std::shared_ptr<Shared> shared, std::string thread_name) {
  Core::Tools::SetThreadName(thread_name.c_str());
  auto log = CV_LOGGER(0);
  log.Debug("Thread started");
  std::vector<Handshake> active;
  std::vector<pollfd> polled;
  for (;;) {
    std::vector<Incoming> arrived;
    bool stopping;
    SSL::Context context;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      arrived.swap(shared->queue);
      stopping = shared->stopping;
      context = shared->context;
    }
    if (stopping) {
      for (const Incoming& incoming : arrived) {
        ::close(incoming.socket);
        shared->Release(incoming.peer, incoming.owner);
      }
      break;
    }
    for (const Incoming& incoming : arrived) {
      Handshake handshake{};
      if (Begin(*shared, context, incoming, handshake)) active.push_back(handshake);
    }

    // Step every handshake that may move, then drop the finished and the overdue.
    const int64_t now = Core::Tools::SteadyTime();
    for (size_t i = 0; i < active.size(); ++i) {
      Handshake& handshake = active[i];
      const bool fresh = i >= polled.size() || polled[i].fd != handshake.socket;
      const bool ready = !fresh && polled[i].revents != 0;
      Step step = Step::kPending;
      if (fresh || ready) {
        step = Advance(handshake);
        if (step == Step::kPending) NoteAnswer(handshake);
      }
      if (step == Step::kDone) {
        HandOver(shared, handshake);
      } else if (step == Step::kFailed) {
        Discard(*shared, handshake);
      } else if (now >= DeadlineOf(*shared, handshake)) {
        const bool silent = BIO_number_read(SSL_get_rbio(handshake.connection)) == 0;
        log.Warning("Handshake from '%s' cut after %lld ms: %s", handshake.peer.c_str(),
                    static_cast<long long>(now - handshake.accepted_at),
                    silent ? "the peer sent nothing" : "not finished in time");
        Discard(*shared, handshake);
      }
    }
    active.erase(std::remove_if(active.begin(), active.end(),
                                [](const Handshake& h) { return h.connection == nullptr; }),
                 active.end());

    polled.assign(1, pollfd{shared->wake, POLLIN, 0});
    int64_t next = -1;
    for (const Handshake& handshake : active) {
      polled.push_back(pollfd{handshake.socket, handshake.events, 0});
      const int64_t deadline = DeadlineOf(*shared, handshake);
      if (next < 0 || deadline < next) next = deadline;
    }
    const int timeout =
        next < 0 ? -1
                 : static_cast<int>(std::clamp<int64_t>(next - Core::Tools::SteadyTime() + 1, 0,
                                                        60000));
    const int ready = shared->poll(polled.data(), polled.size(), timeout);
    if (ready < 0 && errno != EINTR) {
      log.Error("poll() failed: %d; handshakes stop, new connections are closed", errno);
      break;
    }
    if (ready > 0 && (polled[0].revents & POLLIN)) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(shared->wake, &count, sizeof count);
    }
    // Line the poll results up with `active` for the next round.
    polled.erase(polled.begin());
  }
  for (Handshake& handshake : active) Discard(*shared, handshake);
  // Whatever way the loop ended, no socket is admitted any more, and those
  // admitted meanwhile are closed here rather than left in the queue.
  std::vector<Incoming> left;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->stopping = true;
    left.swap(shared->queue);
  }
  for (const Incoming& incoming : left) {
    ::close(incoming.socket);
    shared->Release(incoming.peer, incoming.owner);
  }
  log.Debug("Thread stopped");
  OPENSSL_thread_stop();
}

TLSAcceptor::~TLSAcceptor() = default;

TLSAcceptor::Ptr TLSAcceptor::Create(const std::string& name, SSL::Context context,
                                     Limits limits) {
  return Create(name, std::move(context), limits, &::poll);
}

TLSAcceptor::Ptr TLSAcceptor::Create(const std::string& name, SSL::Context context, Limits limits,
                                     PollCall poll) {
  return std::make_shared<TLSAcceptorImpl>(name, std::move(context), limits, std::move(poll));
}

TLSAcceptor::Ptr TLSAcceptor::Create(const std::string& name, SSL::Context context) {
  return Create(name, std::move(context), Limits{});
}

}  // namespace corvane::Net
