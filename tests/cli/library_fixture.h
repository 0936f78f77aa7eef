#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_waits.h"
#include "cli/command_result_slot.h"
#include "cli/library_operations.h"
#include "control/cv_api.h"
#include "core/json_text.h"
#include "tests/cli/memory_output.h"
#include "tests/support/fake_cv_api/fake_cv_api.h"

namespace corvane::testing {

inline Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

// The command operations over the fake C API, between init and deinit, with
// what they print in memory and a password source on a pipe.
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    CV_InitLibrary();
    ASSERT_EQ(::pipe(input_), 0);
  }
  void TearDown() override {
    CV_DeinitLibrary();
    cli::SetEventErrorOutput(stdout);
    cli::Waits() = cli::CliWaits();
    ::close(input_[0]);
    if (input_[1] >= 0) ::close(input_[1]);
  }

  // {"answers": {...}} from text.
  void Script(const std::string& answers) {
    fake_cv_api::SetScenario(ParseJsonText(R"({"answers": )" + answers + "}"));
    out_.Clear();
    cli::SetEventErrorOutput(out_.File());
  }
  // What the password prompt reads; the input ends after it.
  void Type(const std::string& text) {
    ASSERT_EQ(::write(input_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(input_[1]);
    input_[1] = -1;
  }

  // The calls so far, without the drain's empty CV_GetEvents.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Json::Value& call : fake_cv_api::Calls())
      if (call["call"].asString() != "CV_GetEvents") names.push_back(call["call"].asString());
    return names;
  }
  static Json::Value CallOf(const std::string& name) {
    for (const Json::Value& call : fake_cv_api::Calls())
      if (call["call"].asString() == name) return call;
    return Json::Value();
  }

  MemoryOutput out_;
  int input_[2] = {-1, -1};
  // Prints into the output as it is now: make it after Script.
  cli::LibraryOperations Operations() { return cli::LibraryOperations(out_.File(), input_[0]); }
};

}  // namespace corvane::testing
