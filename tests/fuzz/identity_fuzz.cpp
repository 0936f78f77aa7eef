// Certificate texts reach the identity readers from the account server and
// from the stored account record. The first byte picks the time type for the
// positional time reader. A time read is the one its digits spell, and the
// digits written for a time read back as that time; an identity that
// validates has a validity period that holds now, and its end is the
// expiration the renewal reads.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "net/ssl_identity.h"

namespace {

constexpr int kUtcTime = 23;
constexpr int kGeneralizedTime = 24;

// The digits a certificate of `type` holds for `seconds`; empty when the
// type cannot hold that year.
std::string Digits(long seconds, int type) {
  const time_t when = seconds;
  tm parts{};
  if (!gmtime_r(&when, &parts)) return {};
  const int year = parts.tm_year + 1900;
  char text[32];
  if (type == kUtcTime) {
    if (year < 1970 || year > 2069) return {};
    std::snprintf(text, sizeof text, "%02d", year % 100);
  } else if (type == kGeneralizedTime) {
    if (year < 0 || year > 9999) return {};
    std::snprintf(text, sizeof text, "%04d", year);
  } else {
    if (year != 1900) return {};
    text[0] = '\0';
  }
  char rest[16];
  std::snprintf(rest, sizeof rest, "%02d%02d%02d%02d%02d", parts.tm_mon + 1, parts.tm_mday,
                parts.tm_hour, parts.tm_min, parts.tm_sec);
  return std::string(text) + rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int type = 22 + data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  long seconds = 0;
  if (corvane::SSL::ConvertCertificateTime(text, type, seconds)) {
    // A day past its month's end or a leap second reads as the time it
    // amounts to: the digits written back then differ, but read the same.
    const std::string digits = Digits(seconds, type);
    long back = 0;
    if (digits.empty() || !corvane::SSL::ConvertCertificateTime(digits, type, back) ||
        back != seconds)
      __builtin_trap();
    const size_t at = type == kUtcTime ? 2 : type == kGeneralizedTime ? 4 : 0;
    const bool everyday = text.compare(at + 2, 2, "29") < 0 && text.compare(at + 8, 2, "60") < 0;
    if (everyday && text.compare(0, digits.size(), digits) != 0) __builtin_trap();
  }
  // What a writer of that type puts down for a time the input picks.
  if (size >= 5) {
    uint32_t raw = 0;
    for (int i = 1; i < 5; ++i) raw = raw << 8 | data[i];
    const long picked = type == kUtcTime ? static_cast<long>(raw)
                        : type == kGeneralizedTime
                            ? static_cast<long>(raw) * 37
                            : -2208988800L + static_cast<long>(raw % 31536000u);
    const std::string digits = Digits(picked, type);
    long back = 0;
    if (!digits.empty() &&
        (!corvane::SSL::ConvertCertificateTime(digits, type, back) || back != picked))
      __builtin_trap();
  }
  long begin = 0, end = 0;
  const bool readable = corvane::SSL::GetIdentityBeginEndTime(text, begin, end);
  if (corvane::SSL::GetIdentityExpiration(text) != (readable ? end : 0)) __builtin_trap();
  std::string value;
  corvane::SSL::GetCertificateNameEntry(text, "description", value);
  if (corvane::SSL::ValidateIdentity(text, data[0] & 1)) {
    const long now = static_cast<long>(std::time(nullptr));
    if (!readable || begin > now || end < now) __builtin_trap();
  }
  return 0;
}
