// Mappings texts read back from the account record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "peers/mappings_text.h"

using namespace corvane::Net::NATT;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto rows = ParseSavedMappings(text, 5000, 1700000000);
  // What was restored survives being written and read again.
  const auto again = ParseSavedMappings(FormatMappings(rows), 5000, 1700000000);
  if (again.size() != rows.size()) __builtin_trap();
  for (size_t i = 0; i < rows.size(); ++i)
    if (again[i].ext_port != rows[i].ext_port || again[i].expire_at != rows[i].expire_at ||
        again[i].gw_ip != rows[i].gw_ip || again[i].local_ip != rows[i].local_ip)
      __builtin_trap();
  return 0;
}
