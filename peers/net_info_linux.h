#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "peers/net_info_common.h"

namespace corvane::Net::Info {

// The watcher on Linux: getifaddrs for the addresses, a route dump for each
// record's default gateway, the ARP table for the gateway's hardware address
// and a netlink monitor thread that schedules an update after every change.
class Linux : public Common {
 public:
  Linux();
  ~Linux() override;

  void Startup();
  // Stops the monitor (flag, wake, join) before its socket is closed, then the
  // work loop. Safe to call more than once and from the monitor itself.
  void Shutdown();
  void Terminate() override;
  bool Update(Interfaces& interfaces) override;
  void FillGateways(Interface& record);
  std::string GetMacFromIp(const std::string& name, const std::string& ip);

 private:
  void ThreadNetworkMonitor();
  void CloseDescriptors();

  int socket_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::thread monitor_;
};

}  // namespace corvane::Net::Info
