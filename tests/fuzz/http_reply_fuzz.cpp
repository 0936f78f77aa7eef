// The account server's reply head, read before any body is taken.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvane::Net::HttpReply::Head head;
  const bool ok =
      corvane::Net::HttpReply::Parse(std::string(reinterpret_cast<const char*>(data), size), head);
  if (ok && head.version.compare(0, 5, "HTTP/") != 0) __builtin_trap();
  return 0;
}
