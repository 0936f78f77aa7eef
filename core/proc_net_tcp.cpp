/*
 * Turns the kernel's text table of TCP sockets into rows. Each line is split at blanks into views
 * of the caller's text, then endpoints and state are read as hexadecimal and the uid as decimal. A
 * line that fails a check is dropped and parsing goes on with the next.
 */
#include "core/proc_net_tcp.h"

#include <charconv>
#include <string_view>

namespace corvane::Core {

namespace {

// At this many rows parsing stops and returns what it has.
constexpr size_t kMaxRows = 1u << 20;

// Eight digits are the most that fit 32 bits. The end check refuses trailing characters, so "1G"
// fails although its first digit parses.
bool Hex32(std::string_view text, uint32_t& out) {
  if (text.empty() || text.size() > 8) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return error == std::errc() && end == text.data() + text.size();
}

// "0100007F:2BCB" or a 32-digit IPv6 address and its port. The kernel prints
// each 32-bit word of the address as a number in host (little-endian) order.
bool ParseEndpoint(std::string_view text, std::array<uint8_t, 16>& address, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  uint32_t number = 0;
  if (!Hex32(text.substr(colon + 1), number) || number > 0xFFFF) return false;
  port = static_cast<uint16_t>(number);
  if (hex.size() == 8) {
    uint32_t word = 0;
    if (!Hex32(hex, word)) return false;
    // The lowest byte goes first: "0100007F" is read as 0x0100007F and yields 7F 00 00 01, which
    // is 127.0.0.1.
    address = MappedAddress({static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                             static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
    return true;
  }
  if (hex.size() != 32) return false;
  for (size_t w = 0; w < 4; ++w) {
    uint32_t word = 0;
    if (!Hex32(hex.substr(w * 8, 8), word)) return false;
    // The bytes are reversed within each word only; the four words keep their order.
    for (size_t b = 0; b < 4; ++b) address[w * 4 + b] = static_cast<uint8_t>(word >> (8 * b));
  }
  return true;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t at = 0;
  while (at < line.size() && fields.size() < 12) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    // Trailing blanks leave an empty span here, which is not counted as a field.
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end;
  }
  return fields;
}

}  // namespace

std::vector<TcpRow> ParseProcNetTcp(const std::string& text) {
  std::vector<TcpRow> rows;
  std::string_view rest(text);
  while (!rest.empty() && rows.size() < kMaxRows) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // slot, local, remote, state, queues, timer, retransmits, uid
    auto fields = Fields(line);
    // A slot such as "0:" ends in a colon; the heading's first word does not.
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') continue;
    TcpRow row;
    uint32_t state = 0;
    uint32_t uid = 0;
    if (!ParseEndpoint(fields[1], row.local_address, row.local_port) ||
        !ParseEndpoint(fields[2], row.remote_address, row.remote_port) ||
        !Hex32(fields[3], state) || state > 0xFF)
      continue;
    auto [uid_end, error] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid, 10);
    // The whole field must be digits, so a partly numeric uid never names an owner.
    if (error != std::errc() || uid_end != fields[7].data() + fields[7].size()) continue;
    row.state = static_cast<int>(state);
    row.uid = uid;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace corvane::Core
