/*
 * Turns an error-level log call into one "tag: message" line and hands it to the sink, or to
 * syslog when there is no sink. Other levels return before any formatting, and a message that is
 * empty or cannot be formatted is dropped.
 */
#include "core/syslog_writer.h"

#include <syslog.h>

#include <cstdio>
#include <vector>

namespace corvane::Core::Logging {

namespace {

// Formats into a string; false when formatting fails or gives nothing.
bool Format(std::string& out, const char* format, va_list arguments) CV_PRINTF_FORMAT(2, 0);
bool Format(std::string& out, const char* format, va_list arguments) {
  if (!format) return false;
  va_list copy;
  // vsnprintf uses up the list it is given, so each pass works on its own copy and `arguments`
  // stays usable for the second.
  va_copy(copy, arguments);
  char small[512];
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length <= 0) return false;
  // The length excludes the terminator: 511 characters still fit the stack buffer, 512 take the
  // heap path.
  if (static_cast<size_t>(length) < sizeof small) {
    out.assign(small, static_cast<size_t>(length));
    return true;
  }
  std::vector<char> large(static_cast<size_t>(length) + 1);
  va_copy(copy, arguments);
  const int again = std::vsnprintf(large.data(), large.size(), format, copy);
  va_end(copy);
  if (again != length) return false;
  out.assign(large.data(), static_cast<size_t>(length));
  return true;
}

}  // namespace

SyslogWriter::SyslogWriter(Sink sink) : sink_(std::move(sink)) {}

SyslogWriter::~SyslogWriter() {
  // The syslog connection is shared by the whole process, so a writer with a sink leaves it alone.
  if (!sink_) ::closelog();
}

void SyslogWriter::OpenSystemLog() { ::openlog("corvaned", LOG_NDELAY, LOG_DAEMON); }

void SyslogWriter::VLog(int level, const char* tag, const char* format, va_list arguments) {
  if (level != kError) return;
  std::string message;
  if (!Format(message, format, arguments) || message.empty()) return;
  const char* name = tag ? tag : "";
  if (sink_) {
    sink_(std::string(name) + ": " + message);
    return;
  }
  ::syslog(LOG_ERR, "%s: %s", name, message.c_str());
}

}  // namespace corvane::Core::Logging
