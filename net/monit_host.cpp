/*
 * Runs a loopback TCP listener and closes each accepted connection after a fixed hold time.
 * LaunchMONITHost opens the listener and an eventfd, gives both to a MONITHostImpl and starts its
 * thread. That thread alone handles the held connections, sleeping in poll() until a client
 * arrives, a hold ends or the eventfd is written. Stop raises a flag, writes the eventfd and waits
 * for the thread before it closes the two descriptors.
 */
#include "net/monit_host.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/tools.h"
#include "net/socket_tools.h"

namespace corvane::Net {

namespace {

constexpr int64_t kHoldMs = 2000;

class MONITHostImpl : public MONITHost {
 public:
  MONITHostImpl(int listener, int wake, std::string name)
      : listener_(listener), wake_(wake), name_(std::move(name)) {}
  ~MONITHostImpl() override { Stop(); }

  void Start() { thread_ = std::thread([this] { Run(); }); }

  void Stop() override {
    // Held to the end: a second caller waits until the first has finished, then finds stopped_
    // set, so the descriptors are closed once.
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stopped_) return;
    stopped_ = true;
    // Set before the write below, since the woken thread looks at this flag to decide whether to
    // leave.
    stopping_ = true;
    const uint64_t one = 1;
    // Run never reads the counter, so wake_ stays readable and every later poll() on it returns at
    // once.
    [[maybe_unused]] const ssize_t put = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
      else
        thread_.join();
    }
    ::close(listener_);
    ::close(wake_);
  }

 private:
  struct Held {
    int socket;
    int64_t until;
  };

  static void Drop(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
  }

  void Run() {
    Core::Tools::SetThreadName(name_.c_str());
    auto log = CV_LOGGER(0);
    std::vector<Held> held;
    while (!stopping_) {
      // Connections are held side by side: each for its own 2 s.
      const int64_t now = Core::Tools::SteadyTime();
      held.erase(std::remove_if(held.begin(), held.end(),
                                [now](const Held& h) {
                                  if (now < h.until) return false;
                                  Drop(h.socket);
                                  return true;
                                }),
                 held.end());
      // -1 means that nothing is held, and poll() then waits without a limit.
      int64_t next = -1;
      for (const Held& h : held) next = next < 0 ? h.until : std::min(next, h.until);
      // With now at 1000 and the nearest end at 3000 the wait is 2001 ms; the extra one keeps
      // rounding from waking the loop just before the end.
      const int timeout = next < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next - now + 1));
      pollfd entries[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
      const int ready = ::poll(entries, 2, timeout);
      if (ready < 0 && errno != EINTR) {
        log.Error("poll() failed: %d", errno);
        break;
      }
      // Covers a timeout, an interrupted poll() and a wake-up by Stop; the loop head sorts them
      // out.
      if (ready <= 0 || !(entries[0].revents & POLLIN)) continue;
      const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (socket < 0) {
        // The client stays in the queue, so poll() would report it again at once and the loop
        // would spin. Waiting on wake_ alone gives a pause that Stop can still cut short.
        if (errno == EMFILE || errno == ENFILE) {
          log.Warning("accept() failed: %d; retry in a second", errno);
          pollfd wake{wake_, POLLIN, 0};
          ::poll(&wake, 1, 1000);
        }
        continue;
      }
      // The clock is read again because `now` dates from before a poll() of any length and would
      // shorten the hold.
      held.push_back({socket, Core::Tools::SteadyTime() + kHoldMs});
    }
    for (const Held& h : held) Drop(h.socket);
  }

  const int listener_;
  const int wake_;
  const std::string name_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex stop_mutex_;
  bool stopped_ = false;
};

}  // namespace

MONITHost::~MONITHost() = default;

namespace Tools {

bool LaunchMONITHost(const std::string& port, MONITHost::Ptr* handle) {
  auto log = CV_LOGGER(0);
  const auto address = GetAddrInfoPtr("127.0.0.1", port);
  if (!address) return false;
  const int listener = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (listener < 0) {
    log.Error("socket() error: %d", errno);
    return false;
  }
  int on = 1;
  // Lets a restarted process bind while old connections on the port are still in TIME_WAIT; a
  // failure here is logged but does not end the launch.
  if (::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    log.Error("setsockopt(SO_REUSEADDR): %d", errno);
  if (::bind(listener, address->ai_addr, address->ai_addrlen) != 0 || ::listen(listener, 10) != 0) {
    log.Error("bind()/listen() on port %s: %d", port.c_str(), errno);
    ::close(listener);
    return false;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    log.Error("eventfd() failed: %d", errno);
    ::close(listener);
    return false;
  }
  // From here on the host owns both descriptors, so the paths below must not close them.
  auto host = std::make_shared<MONITHostImpl>(listener, wake, "monit:" + port);
  try {
    host->Start();
  } catch (const std::system_error& e) {
    log.Error("Cannot start the MONIT thread: %s", e.what());
    return false;  // the host closes both descriptors
  }
  if (handle) {
    *handle = host;
  } else {
    // Runs for the life of the process, as asked.
    static std::mutex mutex;
    // Never deleted, so no destructor stops these hosts while the process exits.
    static auto* kept = new std::vector<MONITHost::Ptr>;
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(host);
  }
  return true;
}

}  // namespace Tools

}  // namespace corvane::Net
