// The connection table is read to decide which local user a control client
// belongs to; its text must never crash the parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/proc_net_tcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& row : corvane::Core::ParseProcNetTcp(text))
    if (row.state > 0xFF) __builtin_trap();
  return 0;
}
