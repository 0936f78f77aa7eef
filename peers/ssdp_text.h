#pragma once

#include <cstddef>
#include <string>

// The texts of an SSDP search: the request and the header values of an answer.
// No I/O here.
namespace corvane::Net::SSDP {

// Datagrams are read into this many bytes; a longer one is cut.
inline constexpr size_t kAnswerSize = 1500;

// "M-SEARCH * HTTP/1.1", HOST (always the multicast group), ST, MAN, MX, each
// ending in CR LF, then an empty line.
std::string FormatRequest(const std::string& st, unsigned int mx);

// The value of the first line "name: value" (name without regard to case);
// leading blanks of the value are skipped, trailing ones kept. Lines end at CR
// or LF; text after the last line end is not looked at. Empty when absent.
std::string HeaderValue(const char* text, size_t length, const std::string& name);

}  // namespace corvane::Net::SSDP
