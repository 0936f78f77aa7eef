// The texts of the codes transports and links report: the project's own
// codes reuse errno numbers, and the system's text for those numbers names a
// different fault.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "core/tools.h"
#include "core/transport_errors.h"

namespace corvane::testing {
namespace {

TEST(TransportErrors, OwnCodesHaveOwnTextsAndEveryOtherCodeTheSystems) {
  const struct {
    int code;
    bool own;
  } rows[] = {
      {IO::kIncomplete, true},
      {IO::kNotConnected, true},
      {IO::kStreamEnded, true},
      // Codes the links report with their errno meaning.
      {0, false},
      {ETIMEDOUT, false},
      {EBADMSG, false},
      {ENOBUFS, false},
      {ECONNREFUSED, false},
      {EPROTO, false},
      // A UDT library code: no errno number at all.
      {2001, false},
  };
  std::set<std::string> own_texts;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    const std::string text = IO::ErrorText(row.code);
    const std::string system = Core::Tools::Compat::strerror(row.code);
    if (!row.own) {
      EXPECT_EQ(text, system);
      continue;
    }
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(system), std::string::npos) << text;
    EXPECT_TRUE(own_texts.insert(text).second) << "two own codes read alike: " << text;
  }
}

}  // namespace
}  // namespace corvane::testing
