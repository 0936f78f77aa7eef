/*
 * Finds out which address and port a NAT shows to the outside for a local IPv4 address. PollEIPD
 * binds a UDP socket through CreateBoundUDPSocket, sends the bytes of ProbeRequest to the probe
 * host and hands the one datagram it waits for to ReadProbeReply. The port that was really bound
 * goes into the request and is later compared with the port the host saw, so it must be known
 * before the probe is built.
 */
#include "peers/natt_tools.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/logging.h"
#include "core/tools.h"

namespace corvane::Net::NATT::Tools {
namespace {

unsigned short RandomPort() {
  return static_cast<unsigned short>(Core::Tools::Random() % 30000 + 20000);
}

// Closes the socket on every path.
struct SocketGuard {
  SOCKET socket;
  ~SocketGuard() {
    if (socket != kNoSocket) ::close(socket);
  }
};

}  // namespace

// Port 20000 is 0x4E20, so bytes 2 and 3 become 20 4E.
ProbeBytes ProbeRequest(unsigned short port) {
  return {0x08, 0xE1, static_cast<unsigned char>(port & 0xFF),
          static_cast<unsigned char>(port >> 8), 0, 0, 0, 0};
}

// Bytes 20 4E give 0x20 | 0x4E00, which is port 20000 again; the address bytes are already in the
// order address_v4 takes.
void ParseProbeReply(const ProbeBytes& reply, address_v4& external, unsigned short& port) {
  port = static_cast<unsigned short>(reply[2] | (reply[3] << 8));
  external = address_v4(address_v4::bytes_type{reply[4], reply[5], reply[6], reply[7]});
}

bool ReadProbeReply(const unsigned char* data, size_t size, address_v4& external,
                    unsigned short& port) {
  ProbeBytes reply;
  // The size is checked before the copy, and both outputs stay untouched on false.
  if (data == nullptr || size != reply.size()) return false;
  std::memcpy(reply.data(), data, reply.size());
  ParseProbeReply(reply, external, port);
  return true;
}

bool CreateBoundUDPSocket(const address_v4& local, SOCKET& socket, unsigned short& port) {
  auto log = CV_LOGGER(0);
  SOCKET made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (made == kNoSocket) {
    log.Error("Failed to create socket");
    return false;
  }
  if (port == 0) port = RandomPort();
  // Retry 0 is the port asked for; up to 100 random ones follow, so at most 101 binds are tried.
  for (int retry = 0;; ++retry) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(local.to_uint());
    if (::bind(made, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      socket = made;
      return true;
    }
    const int error = errno;
    // Cleared first, so that a final failure returns port 0 and not the port that was refused.
    port = 0;
    if ((error == EADDRINUSE || error == EACCES) && retry < kBindRetries) {
      port = RandomPort();
      continue;
    }
    if (error != 0) log.Error("Failed to bind socket: %d", error);
    ::close(made);
    socket = kNoSocket;
    return false;
  }
}

bool PollEIPD(const address_v4& local, address_v4& external, bool& port_preserved) {
  auto log = CV_LOGGER(0);
  external = address_v4::any();
  port_preserved = false;
  SOCKET made = kNoSocket;
  unsigned short port = 0;
  if (!CreateBoundUDPSocket(local, made, port)) {
    log.Error("Unable to create UDP socket");
    return false;
  }
  // From here on each return closes the socket; a failed CreateBoundUDPSocket has already closed
  // its own.
  SocketGuard guard{made};
  if (!Net::Tools::SetSocketTimeouts(made, kProbeTimeoutMs)) {
    log.Error("Unable to set UDP socket timeouts");
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(kProbeHost, kProbePort, &hints, &found) != 0 || found == nullptr) {
    log.Error("getaddrinfo(%s,%s) failed: %d", kProbeHost, kProbePort, errno);
    return false;
  }
  std::shared_ptr<addrinfo> owned(found, ::freeaddrinfo);
  // A connected datagram socket takes datagrams from the probe host's address
  // and port only: anyone else on the way cannot plant an answer.
  if (::connect(made, found->ai_addr, found->ai_addrlen) != 0) return false;
  const ProbeBytes request = ProbeRequest(port);
  if (::send(made, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
    return false;
  // Room for more than 8 bytes, so that a longer reply is seen as one.
  unsigned char buffer[16];
  const ssize_t got = ::recv(made, buffer, sizeof buffer, 0);
  unsigned short seen = 0;
  if (got < 0 || !ReadProbeReply(buffer, static_cast<size_t>(got), external, seen)) {
    external = address_v4::any();
    return false;
  }
  // With 20000 bound, a reply naming 20000 means the NAT kept the port; one naming 61000 gives
  // false.
  port_preserved = seen == port;
  return true;
}

}  // namespace corvane::Net::NATT::Tools
