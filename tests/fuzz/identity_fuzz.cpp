// Certificate texts reach the identity readers from the account server and
// from the stored account record. The first byte picks the time type for the
// positional time reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/ssl_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  long seconds = 0;
  corvane::SSL::ConvertCertificateTime(text, 22 + data[0] % 4, seconds);
  long begin = 0, end = 0;
  corvane::SSL::GetIdentityBeginEndTime(text, begin, end);
  std::string value;
  corvane::SSL::GetCertificateNameEntry(text, "description", value);
  corvane::SSL::ValidateIdentity(text, data[0] & 1);
  return 0;
}
