/*
 * Checks the mapping between compression names, aliases and numbers in both directions, using
 * tables of literal pairs and a final round trip.
 */
#include "protocol/compression.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace corvane::protocolv3::daemon;

// Unknown names give 0, the same as "no", so a caller cannot tell the two apart by the number.
// Matching is exact in case and blanks.
TEST(CompressionNames, NameToNumber) {
  const struct {
    const char* name;
    int kind;
  } cases[] = {
      {"no", 0},       {"zlib", 1},      {"lz4", 2},
      // Aliases and case variants have no number of their own.
      {"bestsize", 0}, {"bestspeed", 0}, {"LZ4", 0}, {"Zlib", 0},
      {"", 0},         {"lz4 ", 0},      {"none", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CompressionTypeAsInt(c.name), c.kind) << '"' << c.name << '"';
}

TEST(CompressionNames, NumberToNameFallsBackToDefault) {
  const struct {
    int kind;
    const char* name;
  } cases[] = {{0, "no"}, {1, "zlib"}, {2, "lz4"}, {3, "lz4"}, {7, "lz4"}, {-1, "lz4"}};
  for (const auto& c : cases) EXPECT_EQ(CompressionTypeAsStr(c.kind), c.name) << c.kind;
}

// An alias must be resolved first: "bestspeed" becomes "lz4" and then 2, while numbering it
// directly gives 0. Unknown names pass through unchanged.
TEST(CompressionNames, AliasesResolveBeforeNumbering) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"bestsize", "zlib"}, {"bestspeed", "lz4"}, {"zlib", "zlib"},
               {"no", "no"},         {"", ""},             {"BestSpeed", "BestSpeed"}};
  for (const auto& c : cases) EXPECT_EQ(ConvertCompressAliasToReal(c.in), c.out) << c.in;

  EXPECT_EQ(CompressionTypeAsInt(ConvertCompressAliasToReal("bestspeed")), 2);
  EXPECT_EQ(CompressionTypeAsInt(ConvertCompressAliasToReal("bestsize")), 1);
}

TEST(CompressionNames, DefaultIsLz4BothWays) {
  EXPECT_EQ(GetDefaultCompressionAsStr(), "lz4");
  EXPECT_EQ(GetDefaultCompressionAsInt(), 2);
  // Only 0 to 2 survive the round trip; 3 becomes "lz4" and comes back as 2.
  for (int kind = 0; kind <= 2; ++kind) EXPECT_EQ(CompressionTypeAsInt(CompressionTypeAsStr(kind)), kind);
}

}  // namespace
