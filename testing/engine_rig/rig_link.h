#pragma once

// The engine rig's real link: two USB transports of the device layer over a
// socket pair or TLS on 127.0.0.1, the sharing side serving the simulated
// device "1-2", the attaching side plugging it into the stand-in controller
// from its own speed callback.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/work_loop.h"
#include "net/ssl_context.h"
#include "usb/devices/tilo_usb_transport.h"
#include "usb/devices/translator_factory.h"
#include "usb/engine/core/packet.h"

namespace tilo::testing {

enum class RigLinkMode { kLoopback, kSocketPair, kTls };

// The TLS contexts of the attaching and the sharing end in kTls mode: node
// identities, as node links use them (TLS 1.3, AES-256-GCM).
struct RigTls {
  corvane::SSL::Context attaching, sharing;
};

class RigLink final : public corvane::USB::Transport::Delegate {
 public:
  static constexpr unsigned kServerId = 0x7111;
  static constexpr unsigned kClientId = 0x7112;

  // `device` is what the sharing side serves (a fixed stand-in for "1-2"
  // when null); `keepdev` numbers and keeps the packets of both sides; `tls`
  // is required in kTls mode.
  RigLink(RigLinkMode mode, ECompr compression, bool keepdev = false,
          std::shared_ptr<corvane::BaseDevice> device = nullptr, RigTls tls = {});
  ~RigLink() override;
  RigLink(const RigLink&) = delete;
  RigLink& operator=(const RigLink&) = delete;

  // Launches both sides; true once the attaching side reported its virtual
  // device plugged in. `speed` gets what the start sequence found.
  bool start(std::string* why, int& speed);
  // Ends both transports and waits until they are gone.
  void stop();
  // The attaching side's translator (the engine's client).
  NetTranslator* client() const { return client_.get(); }
  // The two transports while they run (null after stop).
  std::shared_ptr<corvane::USB::TiloUSBTransport> sharingEnd() const { return sharingEnd_; }
  std::shared_ptr<corvane::USB::TiloUSBTransport> attachingEnd() const { return attachingEnd_; }
  // Waits (bounded) until the attaching side reported `count` launches, or
  // the two sides `count` terminations in all.
  bool waitLaunches(int count, std::chrono::milliseconds timeout);
  bool waitTerminations(int count, std::chrono::milliseconds timeout);
  int launches();

  void UTLaunched(unsigned id, int result) override;
  void UTUpdated(unsigned, const Json::Value&) override {}
  void UTClosed(unsigned, int) override {}
  void UTTerminated(unsigned id, int result) override;
  bool UTReconnecting(unsigned) override { return false; }
  void UTDisconnect(unsigned) override {}

 private:
  bool makeLink(std::string* why);

  const RigLinkMode mode_;
  const ECompr compression_;
  const bool keepdev_;
  const std::shared_ptr<corvane::BaseDevice> device_;
  const RigTls tls_;
  corvane::Core::WorkLoop::Ptr loop_;
  corvane::USB::TranslatorFactory previousFactory_;
  std::shared_ptr<corvane::IO::Transport> serverIo_;
  std::shared_ptr<corvane::IO::Transport> clientIo_;
  std::shared_ptr<corvane::USB::TiloUSBTransport> sharingEnd_;
  std::shared_ptr<corvane::USB::TiloUSBTransport> attachingEnd_;
  std::shared_ptr<NetTranslator> client_;

  std::mutex mutex_;
  std::condition_variable changed_;
  int speed_ = -1;
  int launched_ = -1000;  // the attaching side's launch result
  int terminated_ = 0;
  int launches_ = 0;
};

}  // namespace tilo::testing
