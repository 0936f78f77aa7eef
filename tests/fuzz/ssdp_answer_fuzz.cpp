// SSDP answers as any host on the network may send them.
#include <cstddef>
#include <cstdint>

#include "peers/ssdp_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > corvane::Net::SSDP::kAnswerSize) size = corvane::Net::SSDP::kAnswerSize;
  const char* text = reinterpret_cast<const char*>(data);
  for (const char* name : {"usn", "location", "st", "server"}) {
    const std::string value = corvane::Net::SSDP::HeaderValue(text, size, name);
    if (value.size() > size) __builtin_trap();
  }
  return 0;
}
