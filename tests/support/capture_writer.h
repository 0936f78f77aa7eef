/*
 * Keeps formatted log lines in memory so that a test can read, search and clear them, with one
 * mutex letting other threads log meanwhile.
 */
#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"

namespace corvane::testing {

// Collects "level|tag|message" for every line of the channels it serves.
class CaptureWriter : public Core::Logging::Writer {
 public:
  void VLog(int level, const char* tag, const char* format, va_list arguments) override
      CV_PRINTF_FORMAT(4, 0) {
    // Longer messages are cut to 4095 characters. The buffer is local, so formatting needs no
    // lock.
    char message[4096];
    std::vsnprintf(message, sizeof message, format, arguments);
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::to_string(level) + "|" + tag + "|" + message);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made under the lock, so later logging cannot disturb the caller's list.
    return lines_;
  }
  bool Contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : lines_)
      if (line.find(needle) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace corvane::testing
