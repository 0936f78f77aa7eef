#pragma once

// The datagram ceiling of a path: plain UDP, one MSS-sized datagram per
// system call each way, from a sender in one namespace to a receiver in
// another. A UDT link also moves one datagram per call, so this is what
// bounds it before any protocol cost.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/netns.h"

namespace corvane::bench {

struct UdpFloor {
  double mbps = 0;        // as received, first datagram to last
  double send_mbps = 0;   // as the sender's calls took them
  uint64_t lost = 0;      // datagrams sent but never received
};

// `count` datagrams of `size` bytes from `from_ns` to `to_address`:`to_port`,
// received in `to_ns` on `listen_port` (they differ behind a forwarding NAT).
// The receive buffer is the size UDT's UDP socket gets, so loss here is the
// path's, not a small buffer's.
inline UdpFloor MeasureUdpFloor(const std::string& from_ns, const std::string& to_ns,
                                const std::string& to_address, unsigned short to_port,
                                unsigned short listen_port, uint64_t count,
                                size_t size = 1400, int receive_buffer = 64 << 20) {
  using Clock = std::chrono::steady_clock;
  UdpFloor floor;
  int receiver = -1;
  {
    testing::NetnsEnter inside(to_ns);
    if (!inside.Ok()) return floor;
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (receiver < 0) return floor;
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(listen_port);
  if (::bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(receiver);
    return floor;
  }
  // The end is the first quiet half second.
  const timeval quiet{0, 500000};
  ::setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);

  uint64_t received = 0;
  Clock::time_point first, last;
  std::thread reader([&] {
    std::vector<char> buffer(size);
    // The first datagram may take a while: the sender starts after us.
    for (int idle = 0; received == 0 && idle < 20;) {
      if (::recv(receiver, buffer.data(), buffer.size(), 0) > 0) {
        first = last = Clock::now();
        received = 1;
      } else {
        ++idle;
      }
    }
    while (received != 0 && ::recv(receiver, buffer.data(), buffer.size(), 0) > 0) {
      ++received;
      last = Clock::now();
    }
  });

  int sender = -1;
  {
    testing::NetnsEnter inside(from_ns);
    if (inside.Ok()) sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(to_port);
  ::inet_pton(AF_INET, to_address.c_str(), &peer.sin_addr);
  uint64_t sent = 0;
  Clock::time_point started = Clock::now(), ended = started;
  if (sender >= 0 && ::connect(sender, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
    const std::vector<char> datagram(size, 'u');
    started = Clock::now();
    for (; sent < count; ++sent)
      if (::send(sender, datagram.data(), datagram.size(), 0) < 0) break;
    ended = Clock::now();
  }
  reader.join();
  if (sender >= 0) ::close(sender);
  ::close(receiver);

  const auto seconds = [](Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
  };
  if (received > 1 && last > first)
    floor.mbps = static_cast<double>((received - 1) * size) / seconds(first, last) / 1e6;
  if (ended > started)
    floor.send_mbps = static_cast<double>(sent * size) / seconds(started, ended) / 1e6;
  floor.lost = sent > received ? sent - received : 0;
  return floor;
}

}  // namespace corvane::bench
