#pragma once

#include <sys/socket.h>

#include <memory>
#include <string>

struct addrinfo;

namespace corvane::Net {

// A plain descriptor. Descriptor 0 is a valid socket; only kNoSocket (-1)
// stands for "no socket".
using SOCKET = int;
inline constexpr SOCKET kNoSocket = -1;

// Every TCP socket of the system, made or accepted, gets these options.
// Once a keep-alive probe is out, Linux ends an idle link by the user time-out
// rather than by the probe count. With the first probe at the time-out itself,
// a single lost probe killed an idle link on a lossy path; starting the probes
// halfway gives five of them their chance while a dead peer is still found
// after the same 10 s.
inline constexpr long kKeepAliveIdleMs = 5000;
inline constexpr long kKeepAliveIntervalMs = 1000;
inline constexpr int kKeepAliveProbes = 9;
inline constexpr unsigned int kUserTimeoutMs = 10000;

}  // namespace corvane::Net

namespace corvane::Net::Tools {

// "[host]:port", "host:port" (split at the first ':') or "port" alone (host
// left as it was). Always true.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port);

// Resolves a passive stream address: IPv6 when the host text holds ':', else
// IPv4 only. The pointer owns the whole list; empty when nothing resolved.
std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port);

// Bytes as "0a-0b-..."; "00-00-00-00-00-00" for none.
std::string MACFromBytes(const unsigned char* bytes, unsigned int count);

// SO_RCVTIMEO and SO_SNDTIMEO.
bool SetSocketTimeouts(SOCKET socket, int milliseconds);
bool SetSocketBlocking(SOCKET socket, bool blocking);
// Keep-alive after `idle`, probes `interval` apart (whole seconds), 9 probes.
// Only a failure to switch keep-alive on makes the result false.
bool SetSocketKeepAlive(int socket, long idleMilliseconds, long intervalMilliseconds);
bool SetSocketUserTimeout(int socket, unsigned int milliseconds);
// Numeric host (IPv6 without brackets) and service.
bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host,
                      std::string& service);

// The options every TCP socket gets before it is handed on: no send delay and
// the keep-alive and user time-out above. Failures are logged and ignored.
void PrepareTcpSocket(SOCKET socket);

// "[host]:port" as log lines and callers describe an endpoint.
std::string Describe(const std::string& host, const std::string& port);

}  // namespace corvane::Net::Tools
