#pragma once

#include <filesystem>
#include <string>

#include "testing/proxies/daemon.h"

namespace corvane::testing {

// Real proxies on 127.0.0.1 with their configuration and log in `directory`.
// Each Start gives false when the program is missing or does not come up.
struct ProxyDaemon {
  Daemon daemon;
  int port = -1;
  std::filesystem::path log;
};

// HTTP CONNECT; with a user, Basic authorisation is required.
bool StartTinyproxy(ProxyDaemon& proxy, const std::filesystem::path& directory,
                    const std::string& user = {}, const std::string& passwd = {});
// SOCKS4 and SOCKS5 without authentication; connections to `blocked_port`
// are refused by the rule set.
bool StartDante(ProxyDaemon& proxy, const std::filesystem::path& directory, int blocked_port);
// SOCKS5; with a user, user name and password are required.
bool StartMicrosocks(ProxyDaemon& proxy, const std::filesystem::path& directory,
                     const std::string& user = {}, const std::string& passwd = {});

}  // namespace corvane::testing
