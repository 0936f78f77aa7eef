#pragma once

#include "core/logging.h"
#include "tests/support/capture_writer.h"
#include "usb/engine/core/log.h"

namespace tilo::testing {

// The engine channel's lines as "level|tag|message". Writers are never
// removed from the registry, so there is one for the whole test program;
// each test starts with Clear().
class EngineLogCapture : public corvane::testing::CaptureWriter {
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
};

}  // namespace tilo::testing
