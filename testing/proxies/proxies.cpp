/*
 * Starts one of three installed proxy programs on a free loopback port, each by the same path. The
 * executable is checked first, so a missing program leaves the ProxyDaemon as it was. Then the
 * port and log path are set, a configuration file or argument list is built from them, and
 * Daemon::Start launches the program and waits for that port. Port and log stay set when the
 * launch fails, so the log path can still be used to find the cause.
 */
#include "testing/proxies/proxies.h"

#include <unistd.h>

#include <fstream>

namespace corvane::testing {

namespace {

bool Write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  return static_cast<bool>(out);
}

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

}  // namespace

bool StartTinyproxy(ProxyDaemon& proxy, const std::filesystem::path& directory,
                    const std::string& user, const std::string& passwd) {
  const char* program = "/usr/bin/tinyproxy";
  if (!Executable(program)) return false;
  proxy.port = FreeLoopbackPort();
  proxy.log = directory / "tinyproxy.log";
  const auto config = directory / "tinyproxy.conf";
  std::string text = "Port " + std::to_string(proxy.port) +
                     "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n"
                     "Allow 127.0.0.1\n";
  // An empty user leaves the line out, and `passwd` is then ignored; user "u" with password "p"
  // adds "BasicAuth u p".
  if (!user.empty()) text += "BasicAuth " + user + " " + passwd + "\n";
  // The file must be complete before the launch, and a failed write skips it. "-d" keeps tinyproxy
  // in the foreground, so the process that Daemon watches and stops is the proxy itself.
  return Write(config, text) &&
         proxy.daemon.Start({program, "-d", "-c", config.string()}, proxy.port, proxy.log.string());
}

bool StartDante(ProxyDaemon& proxy, const std::filesystem::path& directory, int blocked_port) {
  const char* program = "/usr/sbin/danted";
  if (!Executable(program)) return false;
  proxy.port = FreeLoopbackPort();
  proxy.log = directory / "danted.log";
  const auto config = directory / "danted.conf";
  // Dante applies the first rule that matches, so the block for `blocked_port` has to stand before
  // the pass rule, which covers the same loopback targets.
  const std::string text =
      "logoutput: " + proxy.log.string() +
      "\ninternal: 127.0.0.1 port = " + std::to_string(proxy.port) +
      "\nexternal: 127.0.0.1\n"
      "clientmethod: none\nsocksmethod: none\n"
      "user.privileged: root\nuser.unprivileged: nobody\n"
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks block { from: 0.0.0.0/0 to: 127.0.0.0/8 port = " + std::to_string(blocked_port) +
      " }\n"
      "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  return Write(config, text) &&
         proxy.daemon.Start({program, "-f", config.string(), "-p",
                             (directory / "danted.pid").string(), "-N", "1"},
                            proxy.port, proxy.log.string());
}

bool StartMicrosocks(ProxyDaemon& proxy, const std::filesystem::path& directory,
                     const std::string& user, const std::string& passwd) {
  const char* program = "/usr/bin/microsocks";
  if (!Executable(program)) return false;
  proxy.port = FreeLoopbackPort();
  proxy.log = directory / "microsocks.log";
  std::vector<std::string> argv = {program, "-i", "127.0.0.1", "-p", std::to_string(proxy.port)};
  // Credentials are separate arguments, and no shell splits them, so spaces in a password survive.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", passwd});
  return proxy.daemon.Start(argv, proxy.port, proxy.log.string());
}

}  // namespace corvane::testing
