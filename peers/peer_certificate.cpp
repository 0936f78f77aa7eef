/*
 * Compares an expected serial and node id with those of a certificate as text, so that serials of
 * any length can match.
 */
#include "peers/peer_certificate.h"

#include <cctype>
#include <sstream>

namespace corvane::Peers {

namespace {

// Upper case without leading zeros; empty when not a hexadecimal number.
std::string Canonical(const std::string& text) {
  if (text.empty()) return {};
  std::string digits;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    if (digits.empty() && c == '0') continue;
    digits.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  // Text of zeros alone, such as "000", gives "0", so zero stays distinct from the empty result
  // for bad text.
  return digits.empty() ? "0" : digits;
}

}  // namespace

bool SerialMatches(const std::string& expected, const std::string& actual) {
  const std::string want = Canonical(expected);
  return !want.empty() && want == Canonical(actual);
}

long SerialAsLong(const std::string& text) {
  if (text.empty()) return 0;
  std::istringstream in(text);
  long value = 0;
  in >> std::hex >> value;
  // A value too large for long sets failbit and so also gives 0.
  return in.fail() ? 0 : value;
}

bool NodeMatches(const std::string& expected_node, uint64_t certificate_node) {
  return certificate_node != 0 && std::to_string(certificate_node) == expected_node;
}

}  // namespace corvane::Peers
