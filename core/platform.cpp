/*
 * Answers questions about the host and this process from system calls, proc and sysfs files and
 * the user database. The owner of a TCP connection is found in steps: socket to endpoints,
 * endpoints to uid, uid to login name, with an empty string when there is no answer. The hardware
 * id and host name are computed once under call_once and kept in function statics, so later
 * changes on the host are not noticed.
 */
#include "core/platform.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/logging.h"
#include "core/proc_net_tcp.h"
#include "core/socket_diag.h"
#include "core/system_root.h"

namespace corvane {

namespace {

// Bounds the memory one connection table may take; rows beyond 64 MiB are not seen.
constexpr size_t kMaxProcFile = 64u << 20;

std::string Trim(const std::string& text) {
  const char* blanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Reads up to `limit` bytes; false when the file cannot be opened.
bool ReadFile(const std::string& path, std::string& out, size_t limit) {
  // `out` is left as it was when the open fails, since it is cleared only afterwards.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.clear();
  char buffer[4096];
  // The last, short read puts the stream in a failed state but still reports its bytes, so the
  // loop tests gcount and keeps the tail.
  while (out.size() < limit && in.read(buffer, sizeof buffer).gcount() > 0)
    out.append(buffer, static_cast<size_t>(in.gcount()));
  // Whole 4096-byte blocks can overshoot: a limit of 36 may read a full block first and is then
  // cut to 36.
  if (out.size() > limit) out.resize(limit);
  return true;
}

std::string UserName(uid_t uid) {
  // sysconf gives -1 when the system states no size, hence the fallback of 16384 bytes.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // An unknown uid is not an error for getpwuid_r: it returns 0 and leaves `found` null, so both
  // are tested.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_name)
    return {};
  return found->pw_name;
}

}  // namespace

std::string Platform::GetProductVersion() { return "4.1.12842"; }

std::string Platform::GetSystemType() {
  utsname name{};
  if (::uname(&name) != 0) return "Linux";
  return name.sysname;
}

std::string Platform::GetOSVersion() {
  std::string text;
  if (!ReadFile(Core::SystemPath("/proc/version"), text, 65536)) text.clear();
  std::string version = Trim(text);
  utsname name{};
  if (::uname(&name) == 0) version += std::string(" (") + name.machine + ")";
  return version;
}

int Platform::GetOSType() { return 2; }

int Platform::GetOSBits() { return 0; }

std::string Platform::ReadSystemHID() {
  std::string text;
  bool found = false;
  // The first source that opens ends the search, even if it turns out to be empty.
  if (ReadFile(Core::SystemPath("/sys/class/dmi/id/product_uuid"), text, 36)) {
    found = true;
  } else if (ReadFile(Core::SystemPath("/var/lib/dbus/machine-id"), text, 65536)) {
    found = true;
  } else if (FILE* cpuinfo = std::fopen(Core::SystemPath("/proc/cpuinfo").c_str(), "re")) {
    found = true;
    text.clear();
    char piece[256];
    while (std::fgets(piece, sizeof piece, cpuinfo)) {
      if (std::strncmp(piece, "Serial", 6) == 0) {
        // The line is kept whole, its "Serial" label included, so the label is part of the
        // resulting id. Without such a line the id is empty.
        text = piece;
        break;
      }
    }
    std::fclose(cpuinfo);
  }
  if (!found) {
    CV_LOGGER(0).Warning("_platform_uuid is NULL");
    return {};
  }
  // With neither line end present, cut stays npos and substr takes the whole text.
  size_t cut = text.find('\n');
  if (cut == std::string::npos) cut = text.find('\r');
  return Trim(text.substr(0, cut));
}

std::string Platform::GetSystemHID() {
  static std::once_flag once;
  static std::string hid;
  // An empty result is cached too; a source that appears later is not picked up by this process.
  std::call_once(once, [] { hid = ReadSystemHID(); });
  return hid;
}

std::string Platform::GetHostname() {
  static std::once_flag once;
  static std::string host;
  std::call_once(once, [] {
    // The zeroed 256th byte ends the string even if gethostname fills all 255 bytes without a
    // terminator.
    char buffer[256] = {};
    if (::gethostname(buffer, 255) == 0) host = buffer;
  });
  return Trim(host);
}

std::string Platform::GetConsoleUser() { return UserName(::geteuid()); }

std::string Platform::GetConsoleUser(const sockaddr* client, const sockaddr* server) {
  Core::TcpEndpoint client_end, server_end;
  if (!Core::ToTcpEndpoint(client, client_end) || !Core::ToTcpEndpoint(server, server_end))
    return {};
  // The kernel names the owner of that very socket at the same cost however
  // many connections there are; the table is read only when it gives no
  // answer. A socket that is no longer established (in TIME_WAIT the kernel
  // gives uid 0 whoever had it) belongs to nobody.
  if (const auto socket = Core::SocketDiag::Instance().Find(client_end, server_end))
    return socket->state == Core::SocketDiag::kEstablished ? UserName(socket->uid) : std::string();
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::string text;
    if (!ReadFile(Core::SystemPath(file), text, kMaxProcFile)) continue;
    for (const auto& row : Core::ParseProcNetTcp(text)) {
      // The client's own socket is wanted, so its end must be the local one. For a client on port
      // 50000 talking to port 443, the row 50000 to 443 matches; the server's row, 443 to 50000,
      // would name the server's owner.
      if (row.state == 1 && row.local_port == client_end.port &&
          row.remote_port == server_end.port && row.local_address == client_end.address &&
          row.remote_address == server_end.address)
        return UserName(row.uid);
    }
  }
  return {};
}

std::string Platform::GetConsoleUserOfConnection(int accepted_socket) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_length = sizeof peer, local_length = sizeof local;
  if (::getpeername(accepted_socket, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
      ::getsockname(accepted_socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0)
    return {};
  // Seen from the accepted socket the client is the remote end, so the peer address goes first;
  // swapping the two would look up the owner of the accepting side.
  return GetConsoleUser(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&local));
}

bool Platform::IsIPv6Supported() { return true; }

bool Platform::IsLaunchedAsRoot() { return ::geteuid() == 0; }

std::string Platform::GetUserAgent() { return "Corvane/" + GetProductVersion() + " (Linux)"; }

}  // namespace corvane
