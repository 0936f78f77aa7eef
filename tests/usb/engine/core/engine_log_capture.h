#pragma once

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "core/logging.h"
#include "usb/engine/core/log.h"

namespace tilo::testing {

// The engine channel's lines as "level|tag|message". Writers are never
// removed from the registry, so there is one for the whole test program;
// each test starts with Clear().
class EngineLogCapture : public corvane::Core::Logging::Writer {
 public:
  static EngineLogCapture& Get() {
    static EngineLogCapture* instance = [] {
      auto* w = new EngineLogCapture();
      corvane::Core::Logging::AddWriter(w, Log::kChannel);
      return w;
    }();
    corvane::Core::Logging::SetLevel(corvane::Core::Logging::kDebug, Log::kChannel);
    return *instance;
  }

  void VLog(int level, const char* tag, const char* format, va_list arguments) override {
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

}  // namespace tilo::testing
