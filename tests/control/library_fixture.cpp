#include "tests/control/library_fixture.h"

#include <cstdlib>
#include <thread>

#include "control/cv_api.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"

namespace corvane::testing {

CaptureWriter& CapturedLog(int level) {
  static CaptureWriter* writer = [level] {
    auto* w = new CaptureWriter;
    Core::Logging::AddWriter(w, 0);
    Core::Logging::SetLevel(level, 0);
    return w;
  }();
  return *writer;
}

Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string Take(char* text) {
  std::string copy = text ? text : "";
  std::free(text);
  return copy;
}

void LibraryWithService::TearDown() { CV_DeinitLibrary(); }

void LibraryWithService::StartService() {
  ASSERT_TRUE(service_.Start());
  Settings::Global::Set("gui_port", std::to_string(service_.Port()));
}

void LibraryWithService::StartLibrary() {
  CV_InitLibrary();
  ASSERT_EQ(CV_EnableEvents(1), 1);
  ASSERT_TRUE(WaitUntil([] {
    char* out = nullptr;
    return CV_GetStatus(&out) == 1 &&
           Take(out).find("\"pipe\":\"connected\"") != std::string::npos;
  }));
  MirrorProcNetTcp();
}

}  // namespace corvane::testing
