#pragma once

#include <sys/types.h>

#include <string>

namespace corvane::testing {

// A real miniupnpd in a router namespace of the gateway world
// (testing/net/gateway-world), with a private configuration in `directory`:
// WAN "wanA", LAN "lanA" (10.26.1.1), secure mode, mappings of ports
// 1024-65535 for the LAN only, the world's nft tables and chains.
class Miniupnpd {
 public:
  struct Options {
    std::string router_namespace;
    std::string directory;
    std::string external_address = "11.26.0.1";
    unsigned short http_port = 48000;
    bool upnp = true;
  };

  Miniupnpd() = default;
  ~Miniupnpd() { Stop(); }
  Miniupnpd(const Miniupnpd&) = delete;
  Miniupnpd& operator=(const Miniupnpd&) = delete;

  // Starts it as a child and waits until its HTTP port accepts connections
  // (when UPnP is on) and NAT-PMP answers. False (stopped) otherwise.
  bool Start(const Options& options);
  // SIGTERM, then SIGKILL after a grace period; waits for it.
  void Stop();

 private:
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
