#pragma once

#include <cstdint>
#include <string>

namespace corvane::Peers {

// The expected serial of a peer's certificate is the server's hexadecimal
// text; the certificate's is its whole serial as hexadecimal text. They match
// when both are non-empty hexadecimal numbers of equal value, whatever their
// case and leading zeros; an empty or non-hexadecimal expected text never
// matches.
bool SerialMatches(const std::string& expected, const std::string& actual);

// The serial text as a long, the way the server's text has always been read
// (hexadecimal stream extraction): 0 for an empty or unreadable text. Only
// for log lines; matching uses the whole text.
long SerialAsLong(const std::string& text);

// True when the certificate's node id names the expected node (decimal text).
bool NodeMatches(const std::string& expected_node, uint64_t certificate_node);

}  // namespace corvane::Peers
