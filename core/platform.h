#pragma once

#include <sys/socket.h>

#include <string>

namespace corvane {

// Facts about the host and the running program.
class Platform {
 public:
  static std::string GetProductVersion();  // "4.1.12842"
  static std::string GetSystemType();      // uname's system name, "Linux" when it fails
  // The trimmed "/proc/version", then " (" machine ")".
  static std::string GetOSVersion();
  static int GetOSType();  // 2
  static int GetOSBits();  // 0
  // Hardware id of the machine, found once per process (see ReadSystemHID).
  static std::string GetSystemHID();
  // The host name (at most 255 bytes), read once, trimmed.
  static std::string GetHostname();
  // The login name of this program's own (effective) user; empty when the
  // user database has none.
  static std::string GetConsoleUser();
  // The login name of the local user who owns the client end of a TCP
  // connection (local = `client`, remote = `server`, established): the
  // kernel's socket diagnostics name the owner of that socket; where they
  // give no answer, the row of that exact pair of endpoints in
  // "/proc/net/tcp" or "/proc/net/tcp6" does. Empty when neither names an
  // established socket or the user database has no entry for its owner:
  // callers must then treat the connection as having no user.
  static std::string GetConsoleUser(const sockaddr* client, const sockaddr* server);
  // The same for a connection the caller accepted: its peer is the client.
  static std::string GetConsoleUserOfConnection(int accepted_socket);
  static bool IsIPv6Supported();   // true
  static bool IsLaunchedAsRoot();  // effective user id 0
  // "Corvane/" version " (Linux)".
  static std::string GetUserAgent();

  // Finds the hardware id without the process-wide cache: the first source
  // that opens of "/sys/class/dmi/id/product_uuid" (36 bytes),
  // "/var/lib/dbus/machine-id" and the "Serial" line of "/proc/cpuinfo";
  // cut at the first line end and trimmed. Empty when none opens.
  static std::string ReadSystemHID();
};

}  // namespace corvane
