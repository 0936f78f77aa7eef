#pragma once

#include <functional>
#include <string>

#include "core/logging.h"

namespace corvane::Core::Logging {

// Sends the service's error lines to the system log as "tag: message" at
// priority error; every other level is ignored. Registered on channel 0 by
// the service after OpenSystemLog.
class SyslogWriter : public Writer {
 public:
  // Receives each finished line; empty means the real system log.
  using Sink = std::function<void(const std::string& line)>;

  explicit SyslogWriter(Sink sink = {});
  // Closes the system-log connection when writing to the real one.
  ~SyslogWriter() override;
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  void VLog(int level, const char* tag, const char* format, va_list arguments) override
      CV_PRINTF_FORMAT(4, 0);

  // Opens the system log as "corvaned", without delay, facility daemon.
  static void OpenSystemLog();

 private:
  Sink sink_;
};

}  // namespace corvane::Core::Logging
