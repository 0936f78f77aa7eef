/*
 * Helpers for tests that run the C API against a test service: the service starts first and its
 * port goes into the settings, then the library starts and must report a connected pipe.
 */
#include "tests/control/library_fixture.h"

#include <cstdlib>

#include "control/cv_api.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/settings_global.h"

namespace corvane::testing {

// The writer is installed once per process, so only the first call's level takes effect.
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

// Takes ownership of a getter's text; null gives an empty string.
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
  ASSERT_TRUE(Eventually([] {
    char* out = nullptr;
    return CV_GetStatus(&out) == 1 &&
           Take(out).find("\"pipe\":\"connected\"") != std::string::npos;
  }));
  MirrorProcNetTcp();
}

}  // namespace corvane::testing
