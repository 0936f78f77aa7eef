/*
 * Builds the text of an SSDP search request and finds single header values in an answer, scanning
 * the raw bytes once without needing a closing NUL.
 */
#include "peers/ssdp_text.h"

#include <strings.h>

namespace corvane::Net::SSDP {

std::string FormatRequest(const std::string& st, unsigned int mx) {
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "ST: " + st + "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: " + std::to_string(mx) + "\r\n"
         "\r\n";
}

std::string HeaderValue(const char* text, size_t length, const std::string& name) {
  size_t line_start = 0;
  size_t colon = std::string::npos;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == ':' && colon == std::string::npos) colon = i;
    if (c != '\r' && c != '\n') continue;
    if (colon != std::string::npos && colon > 0) {
      // The name is what precedes the colon, trailing blanks aside: "STATUS"
      // does not answer for "st".
      size_t name_end = colon;
      while (name_end > line_start && text[name_end - 1] == ' ') --name_end;
      // Equal lengths are required first, which also keeps strncasecmp within the line.
      if (name_end - line_start == name.size() &&
          ::strncasecmp(text + line_start, name.c_str(), name.size()) == 0) {
        size_t value = colon + 1;
        while (value < i && text[value] == ' ') ++value;
        return std::string(text + value, i - value);
      }
    }
    // Between CR and LF lies an empty line; it has no colon and is passed over.
    line_start = i + 1;
    colon = std::string::npos;
  }
  return {};
}

}  // namespace corvane::Net::SSDP
