#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"
#include "core/tools.h"

namespace corvane::testing {

// Every line of channel 0 as "level|tag|thread|message", from the moment of
// the first Get() on; Clear() starts afresh.
class LogCapture : public Core::Logging::Writer {
 public:
  static LogCapture& Get() {
    static LogCapture* capture = [] {
      auto* made = new LogCapture;
      Core::Logging::AddWriter(made, 0);
      Core::Logging::SetLevel(Core::Logging::kVerbose, 0);
      return made;
    }();
    return *capture;
  }
  void VLog(int level, const char* tag, const char* format, va_list arguments) override
      CV_PRINTF_FORMAT(4, 0) {
    char message[4096];
    std::vsnprintf(message, sizeof message, format, arguments);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(level) + "|" + tag + "|" +
                     Core::Tools::GetThreadName() + "|" + message);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const auto& line : lines_)
      if (line.find(needle) != std::string::npos) ++count;
    return count;
  }
  bool Contains(const std::string& needle) { return Count(needle) > 0; }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
