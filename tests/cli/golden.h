#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing {

// Compares text with tests/cli/goldens/<name>. With CLI_UPDATE_GOLDENS=1 in
// the environment the file is rewritten instead (review the diff).
inline void ExpectGolden(const std::string& name, const std::string& text) {
  const std::string path = std::string(CLI_GOLDEN_DIR) + "/" + name;
  if (const char* update = std::getenv("CLI_UPDATE_GOLDENS");
      update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << "differs from " << path;
}

}  // namespace corvane::testing
