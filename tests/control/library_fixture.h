#pragma once

// What the control tests share: waiting on a condition, JSON and API texts,
// a captured log, and the C API library connected to the control-service
// stand-in.

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <json/value.h>

#include "tests/control/service_stand_in.h"
#include "tests/support/capture_writer.h"
#include "tests/support/eventually.h"

namespace corvane::testing {

// Channel 0 captured from the first call on, at that call's level.
CaptureWriter& CapturedLog(int level);

// The JSON text parsed; a test failure when it does not parse.
Json::Value Parse(const std::string& text);

// Takes an out-text of the API and frees it.
std::string Take(char* text);

// The C API library against the control-service stand-in. TearDown ends
// the library.
class LibraryWithService : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts the stand-in and points the library's "gui_port" at it.
  void StartService();
  // Starts the library with events and waits until its pipe is connected;
  // then the stand-in's end of the pipe gets an owner in the test's root.
  void StartLibrary();
  void StartWithService() {
    StartService();
    if (!HasFatalFailure()) StartLibrary();
  }

  ServiceStandIn service_;
};

}  // namespace corvane::testing
