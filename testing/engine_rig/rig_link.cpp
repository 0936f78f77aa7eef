/*
 * Runs the engine's two sides over device-layer transports joined by a Unix socket pair or by TLS
 * on 127.0.0.1. start() makes the two streams, installs a translator factory and launches both
 * transports with this object as their delegate. Their reports arrive through UTLaunched and
 * UTTerminated, which update counts under mutex_ and wake whoever waits on changed_. stop()
 * terminates the transports, waits for their reports and their release, and then puts the previous
 * factory back.
 */
#include "testing/engine_rig/rig_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "core/base_device.h"
#include "net/ssl_transport.h"
#include "tests/support/fd_socket.h"

namespace tilo::testing {

namespace {

constexpr auto kWait = std::chrono::seconds(10);

// The local device the sharing side serves.
class RigDevice final : public corvane::BaseDevice {
 public:
  // The serial SIM0001 and the location 1-2 below repeat what EngineRig writes into sysfs; change
  // them together.
  std::string GetDeviceID() override { return "USB/VID_c0de&PID_0001&REV_0100&SN_SIM0001"; }
  void SetDeviceID(const std::string&) override {}
  bool IsHID() const override { return false; }
  std::string GetLocation() override { return "1-2"; }
};

// The engine's own translator, with the attaching side's speed seen on its way.
class SpeedTap final : public NetTranslator {
 public:
  SpeedTap(std::shared_ptr<NetTranslator> inner, std::function<void(int)> seen)
      : inner_(std::move(inner)), seen_(std::move(seen)) {}
  Crypt createCrypt(const std::function<void(usb_device_speed)>& onSpeed) override {
    // Both callbacks are captured by value: onSpeed is just a reference here, and the lambda may
    // outlive this call and the tap.
    auto seen = seen_;
    return inner_->createCrypt([seen, onSpeed](usb_device_speed speed) {
      // Recorded before it is passed on, so speed_ is in place if onSpeed leads to the launch
      // report that start() waits for.
      seen(static_cast<int>(speed));
      if (onSpeed) onSpeed(speed);
    });
  }
  int startup() override { return inner_->startup(); }
  void shutdown() override { inner_->shutdown(); }
  void closeDevice() override { inner_->closeDevice(); }
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override {
    return inner_->enqueue(urb, giveback);
  }
  int dequeue(unsigned long long handle) override { return inner_->dequeue(handle); }
  double getReadTimeout() const override { return inner_->getReadTimeout(); }
  int onReadTimeout() override { return inner_->onReadTimeout(); }

 private:
  std::shared_ptr<NetTranslator> inner_;
  std::function<void(int)> seen_;
};

bool loopbackPair(int& client, int& server) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  // The port is left 0, so bind picks a free one; getsockname then writes it into address, which
  // connect uses.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  client = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  // One thread can do both calls: the kernel completes the connection against the listen backlog,
  // before accept4 takes it.
  ok = ok && client >= 0 &&
       ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  server = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ::close(listener);
  // server is valid just when all the steps before it worked, so this test covers client too.
  if (server >= 0) {
    // As the node's own links do: small packets leave at once.
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return true;
  }
  if (client >= 0) ::close(client);
  return false;
}

}  // namespace

RigLink::RigLink(RigLinkMode mode, ECompr compression, bool keepdev,
                 std::shared_ptr<corvane::BaseDevice> device, RigTls tls)
    : mode_(mode),
      compression_(compression),
      keepdev_(keepdev),
      device_(std::move(device)),
      tls_(std::move(tls)),
      loop_(corvane::Core::WorkLoop::Create("rig:link")) {
  loop_->Launch(1);
}

RigLink::~RigLink() {
  // Before the loop ends, because the transports' reports run on it and stop() waits for them.
  stop();
  loop_->Terminate(false);
}

bool RigLink::makeLink(std::string* why) {
  if (mode_ == RigLinkMode::kSocketPair) {
    int fds[2];
    // No reason is written here, so start() supplies its general "no link".
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    serverIo_ = corvane::IO::Transport::Create(
        std::make_shared<corvane::testing::FdSocket>("rig:server", fds[0]));
    clientIo_ = corvane::IO::Transport::Create(
        std::make_shared<corvane::testing::FdSocket>("rig:client", fds[1]));
    return serverIo_ && clientIo_;
  }
  if (!tls_.attaching || !tls_.sharing) {
    if (why) *why = "no TLS contexts for the two ends";
    return false;
  }
  corvane::SSL::Initialize();
  int client = -1, server = -1;
  if (!loopbackPair(client, server)) {
    if (why) *why = "no loopback connection";
    return false;
  }
  // Both ends must take part in the handshake at the same time. On one thread the first call would
  // wait for a peer that had not begun.
  auto accepted = std::async(std::launch::async, [server, context = tls_.sharing] {
    return corvane::IO::CreateSSLTransport("rig:server", server, context, true);
  });
  clientIo_ = corvane::IO::CreateSSLTransport("rig:client", client, tls_.attaching, false);
  serverIo_ = accepted.get();
  // Without a transport to own it, the descriptor is still ours to close.
  if (!clientIo_) ::close(client);
  if (!serverIo_) ::close(server);
  if (!clientIo_ || !serverIo_) {
    if (why) *why = "TLS handshake failed";
    return false;
  }
  return true;
}

bool RigLink::start(std::string* why, int& speed) {
  auto fail = [why](const std::string& text) {
    // Keeps the more exact reason makeLink() may have written, so the caller should pass in an
    // empty string.
    if (why != nullptr && why->empty()) *why = text;
    return false;
  };
  if (!makeLink(why)) return fail("no link");
  // Set before the transports are made, so that they get their translators here. client_ keeps the
  // engine's own translator, while the transport gets the tap around it. The factory captures this
  // and must be replaced before the object goes.
  previousFactory_ = corvane::USB::SetTranslatorFactory([this](Net* net, bool sharing) {
    if (sharing) return createServer(net);
    client_ = createClient(net);
    return std::shared_ptr<NetTranslator>(std::make_shared<SpeedTap>(client_, [this](int s) {
      std::lock_guard<std::mutex> lock(mutex_);
      speed_ = s;
    }));
  });
  // Owns nothing: the rig outlives its transports and its own loop, which
  // runs their reports, ends with it.
  const std::shared_ptr<corvane::USB::Transport::Delegate> self(std::shared_ptr<void>(), this);
  sharingEnd_ = std::static_pointer_cast<corvane::USB::TiloUSBTransport>(
      corvane::USB::Transport::Create(kServerId, compression_, keepdev_, serverIo_, self, loop_));
  attachingEnd_ = std::static_pointer_cast<corvane::USB::TiloUSBTransport>(
      corvane::USB::Transport::Create(kClientId, compression_, keepdev_, clientIo_, self, loop_));
  sharingEnd_->LaunchUSBServer(device_ ? device_ : std::make_shared<RigDevice>(), 0);
  attachingEnd_->LaunchUSBClient(0);
  std::unique_lock<std::mutex> lock(mutex_);
  // -1000 means no report yet. Any other value ends the wait, so a failed launch is told at once
  // instead of after ten seconds.
  if (!changed_.wait_for(lock, kWait, [&] { return launched_ != -1000; })) {
    return fail("the attaching side never launched");
  }
  speed = speed_;
  if (launched_ != 0) return fail("virtual device not plugged: " + std::to_string(launched_));
  return true;
}

void RigLink::stop() {
  if (!sharingEnd_ && !attachingEnd_) return;
  int expected = 0;
  // The attaching side goes first, since it unplugs the virtual device.
  for (auto* end : {&attachingEnd_, &sharingEnd_}) {
    if (*end) {
      (*end)->Terminate();
      ++expected;
    }
  }
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // terminated_ is a running total, so an end that had already reported by itself counts too.
    // With both ends present the wait is for 2.
    changed_.wait_for(lock, kWait, [&] { return terminated_ >= expected; });
  }
  // Others may still hold references after the reports. The weak pointers show when the transports
  // are really gone, since until then they may use this delegate. The wait is bounded, so a
  // reference that stays delays stop() but cannot hang it.
  std::weak_ptr<corvane::USB::TiloUSBTransport> sharing = sharingEnd_, attaching = attachingEnd_;
  sharingEnd_.reset();
  attachingEnd_.reset();
  const auto until = std::chrono::steady_clock::now() + kWait;
  while ((!sharing.expired() || !attaching.expired()) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  corvane::USB::SetTranslatorFactory(previousFactory_);
  client_.reset();
  serverIo_.reset();
  clientIo_.reset();
}

void RigLink::UTLaunched(unsigned id, int result) {
  // The sharing side's launch is passed over: start() needs the result of the side that plugs the
  // virtual device.
  if (id != kClientId) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    launched_ = result;
    ++launches_;
  }
  changed_.notify_all();
}

bool RigLink::waitLaunches(int count, std::chrono::milliseconds timeout) {
  // count is a total, not a number of further launches: once start() has seen the first, 2 waits
  // for a relaunch.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return launches_ >= count; });
}

bool RigLink::waitTerminations(int count, std::chrono::milliseconds timeout) {
  // Unlike launches, terminations of both ends are counted, so 1 is met by whichever end reports
  // first.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return terminated_ >= count; });
}

int RigLink::launches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return launches_;
}

void RigLink::UTTerminated(unsigned, int) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++terminated_;
  }
  changed_.notify_all();
}

}  // namespace tilo::testing
