#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/tcp_endpoint.h"

namespace corvane::Core {

// One connection row of "/proc/net/tcp" or "/proc/net/tcp6". Addresses are
// 16 bytes in network order; IPv4 ones in their IPv4-mapped IPv6 form.
struct TcpRow {
  std::array<uint8_t, 16> local_address{};
  uint16_t local_port = 0;
  std::array<uint8_t, 16> remote_address{};
  uint16_t remote_port = 0;
  int state = 0;  // 1: established
  uint32_t uid = 0;
};

// Parses the text of one of those files. Rows that do not have the expected
// shape, and the heading line, are skipped. No I/O.
std::vector<TcpRow> ParseProcNetTcp(const std::string& text);

}  // namespace corvane::Core
