#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reading the head of an HTTP reply. No I/O here.
namespace corvane::Net::HttpReply {

// Bodies above this are refused rather than received into one buffer.
inline constexpr uint64_t kMaxContentLength = 4 * 1024 * 1024;

struct Head {
  std::string version;  // the first word, as read
  unsigned int status = 0;
  uint64_t content_length = 0;  // 0: absent or unreadable
};

// False when the status line cannot be read (version word, decimal status
// and the rest of the line) or the version word does not begin with "HTTP/".
// Of the header lines only "Content-Length:" (this case, followed by white
// space) counts; a later one overrides an earlier one.
bool Parse(const std::string& block, Head& head);

}  // namespace corvane::Net::HttpReply
