/*
 * Checks the text helpers for message lengths, integers, escaped lists, name=value lists,
 * whitespace splitting and log level names, and the conversion between USB bus names and bus and
 * port numbers. Tables pair each input with its result, and output variables are often preset to
 * odd values so that the tests pin down what a failed call leaves in them. That differs by helper:
 * some clear the output, some leave it alone and some keep a partial result.
 */
#include "usb/engine/core/text_helpers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "usb/engine/core/bus_ports.h"

using namespace quenmark;
using Strings = std::vector<std::string>;

// The length is written as three uppercase hex digits that replace the old text, so 4095 (FFF) is
// the largest value. A larger one returns E2BIG and empties the output.
TEST(MsgLength, EncodeAndDecode) {
  std::string out = "junk";
  EXPECT_EQ(encodeMsgLength(out, 0), 0);
  EXPECT_EQ(out, "000");
  EXPECT_EQ(encodeMsgLength(out, 10), 0);
  EXPECT_EQ(out, "00A");
  EXPECT_EQ(encodeMsgLength(out, 4095), 0);
  EXPECT_EQ(out, "FFF");
  EXPECT_EQ(encodeMsgLength(out, 4096), E2BIG);
  EXPECT_EQ(out, "");

  // The size must be exactly 3, but the text is read loosely: a leading blank or a 0x prefix is
  // accepted, so " 1A" is 26. A minus sign, a bad digit or an embedded NUL is refused.
  const struct {
    const char* text;
    unsigned size;
    int expected;
  } cases[] = {
      {"00A", 3, 10}, {"0x1", 3, 1},   {"FFF", 3, 4095}, {"fff", 3, 4095}, {" 1A", 3, 26},
      {"1G0", 3, -1}, {"-01", 3, -1},  {"00A", 2, -1},   {"00AB", 4, -1},  {"1\0\0", 3, -1},
      {"   ", 3, -1}, {nullptr, 3, -1},
  };
  for (const auto& c : cases) {
    // Cleared for each case, as an EINVAL left by an earlier one would hide a decoder that forgets
    // to set it.
    errno = 0;
    EXPECT_EQ(decodeMsgLength(c.text, c.size), c.expected) << (c.text ? c.text : "null");
    if (c.expected < 0) {
      EXPECT_EQ(errno, EINVAL) << (c.text ? c.text : "null");
    }
  }
}

// The entire string must be the number. The case with a NUL between 1 and 2 has three characters,
// and a check that stopped at the NUL would wrongly accept it as 1.
TEST(WholeStringInteger, Cases) {
  const struct {
    std::string text;
    int base;
    bool ok;
    long value;
  } cases[] = {
      {"12", 10, true, 12},      {"0012", 10, true, 12},  {"-7", 10, true, -7},
      {"12 ", 10, false, 0},     {"", 10, false, 0},      {"x1", 10, false, 0},
      {"ff", 16, true, 255},     {"99999999999999999999", 10, false, 0},
      {std::string("1\0" "2", 3), 10, false, 0},
  };
  for (const auto& c : cases) {
    long out = -999;
    EXPECT_EQ(quenmark::strtol(out, c.text, c.base), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : -999) << c.text;  // untouched on failure
  }
  long out = 5;
  EXPECT_FALSE(quenmark::strtol(out, static_cast<const char*>(nullptr), 10));
  EXPECT_EQ(out, 5);
}

TEST(Escaping, EscapeAndSplit) {
  EXPECT_EQ(escape("a,b", ","), "a\\,b");
  EXPECT_EQ(escape("\\", ","), "\\\\");
  EXPECT_EQ(escape("a\\,b", ","), "a\\\\\\,b");
  EXPECT_EQ(escape("a,b", nullptr), "a,b");

  // An empty text gives no tokens, while a lone comma gives two empty ones. A backslash with
  // nothing after it fails and also discards the stale token.
  const struct {
    std::string text;
    bool ok;
    Strings tokens;
  } cases[] = {
      {"", true, {}},
      {"a,b", true, {"a", "b"}},
      {"a,", true, {"a", ""}},
      {",", true, {"", ""}},
      {"a\\,b", true, {"a,b"}},
      {"a\\\\,b", true, {"a\\", "b"}},
      {"a\\", false, {}},
      {"\\x\\y", true, {"xy"}},
  };
  for (const auto& c : cases) {
    Strings out = {"stale"};
    EXPECT_EQ(split_and_unescape(out, c.text, ','), c.ok) << c.text;
    EXPECT_EQ(out, c.tokens) << c.text;
  }

  // Escaped text must come back as a single token even when it holds separators or ends in a
  // backslash. The empty string is not in the list because it would split into no tokens.
  for (const std::string text : {"plain", "a,b,,c", "\\,\\", ",", "x\\"}) {
    Strings out;
    ASSERT_TRUE(split_and_unescape(out, escape(text, ","), ',')) << text;
    EXPECT_EQ(out, Strings{text});
  }
}

TEST(NameValues, AppendParseLookup) {
  std::string text;
  // An empty value is written as the bare name without an equals sign, and the comma goes in only
  // when the text already has content.
  append(text, "AUTH", "");
  EXPECT_EQ(text, "AUTH");
  text = "A=1";
  append(text, "B", "x,y");
  EXPECT_EQ(text, "A=1,B=x\\,y");

  NameValues list;
  // The first equals sign ends the name, so "A=1=2" has the value "1=2". Duplicate names are kept
  // in their order.
  ASSERT_TRUE(parseNameValues(list, "A=1=2,B,A=3,C=x\\,y"));
  EXPECT_EQ(list, (NameValues{{"A", "1=2"}, {"B", ""}, {"A", "3"}, {"C", "x,y"}}));

  std::string value = "untouched";
  EXPECT_TRUE(getFieldByName(list, "A", &value));
  EXPECT_EQ(value, "1=2");  // first match wins
  EXPECT_TRUE(getFieldByName(list, "B", nullptr));
  EXPECT_FALSE(getFieldByName(list, "a", &value));
  EXPECT_EQ(value, "1=2");
  EXPECT_EQ(getFieldByName(list, "C", "none"), "x,y");
  EXPECT_EQ(getFieldByName(list, "D", "none"), "none");

  // A failed parse leaves the list empty, dropping both the old entry and the valid A=1 before the
  // bad item.
  list = {{"stale", ""}};
  EXPECT_FALSE(parseNameValues(list, "A=1,B\\"));
  EXPECT_TRUE(list.empty());
}

// Once maxsplit cuts are made the rest stays in one piece with its inner blanks. split trims that
// rest only on the left and rsplit only on the right, so a limit of 1 gives "b  c " and "  a b". A
// limit of -1 means no limit.
TEST(WhitespaceSplit, LeftAndRight) {
  const std::string text = "  a b  c ";
  const struct {
    long maxsplit;
    Strings left, right;
  } cases[] = {
      {-1, {"a", "b", "c"}, {"a", "b", "c"}},
      {0, {"a b  c "}, {"  a b  c"}},
      {1, {"a", "b  c "}, {"  a b", "c"}},
      {2, {"a", "b", "c "}, {"  a", "b", "c"}},
      {5, {"a", "b", "c"}, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(text, c.maxsplit), c.left) << c.maxsplit;
    EXPECT_EQ(rsplit(text, c.maxsplit), c.right) << c.maxsplit;
  }
  for (long maxsplit : {-1L, 0L, 3L}) {
    EXPECT_TRUE(split("", maxsplit).empty());
    EXPECT_TRUE(split(" \t\n", maxsplit).empty());
    EXPECT_TRUE(rsplit(" \t\n", maxsplit).empty());
  }
}

TEST(LogLevelNames, Table) {
  const char* names[] = {"emergency", "alert", "critical", "error",
                         "warning",   "notice", "info",    "debug"};
  for (int level = 0; level < 8; ++level) {
    EXPECT_STREQ(getLoglevelStr(level), names[level]);
    EXPECT_EQ(getLoglevelValue(names[level]), level);
  }
  EXPECT_EQ(getLoglevelStr(8), nullptr);
  EXPECT_EQ(getLoglevelStr(-1), nullptr);
  EXPECT_EQ(getLoglevelValue("Debug"), -1);
  EXPECT_EQ(getLoglevelValue(""), -1);
  EXPECT_EQ(get_writeable_rootfs(), "");
}

// A failed split can leave partial output, so the result must be checked before the outputs are
// used. In "1-2.x.3" the bus is already 1 and there are three ports, with 0 from the bad one on,
// while a name of the wrong shape changes nothing.
TEST(BusPorts, SplitTable) {
  const struct {
    const char* name;
    bool ok;
    int bus;
    std::vector<int> ports;
  } cases[] = {
      // Outputs start as bus 99, ports {9}: untouched cases keep them.
      {"1-2.3.4", true, 1, {2, 3, 4}},
      {"3-1", true, 3, {1}},
      {"usb12", true, 12, {}},
      {"1-2.0", false, 1, {2, 0}},
      {"1-2.x.3", false, 1, {2, 0, 0}},
      {"0-1", false, 0, {9}},
      {"-1-1", false, 99, {9}},
      {"x-1", false, 0, {9}},
      {"1-", false, 1, {9}},
      {"usb0", false, 0, {9}},
      {"usb", false, 0, {9}},
      {"usb-3", false, 0, {9}},
      {"usb2.1", false, 99, {9}},
      {"1-2-3", false, 99, {9}},
      {"hub1", false, 99, {9}},
      {"99999999999-1", false, 0, {9}},
      {"", false, 99, {9}},
  };
  for (const auto& c : cases) {
    int bus = 99;
    std::vector<int> ports = {9};
    EXPECT_EQ(splitBusPorts(bus, ports, c.name), c.ok) << c.name;
    EXPECT_EQ(bus, c.bus) << c.name;
    EXPECT_EQ(ports, c.ports) << c.name;
  }
}

TEST(BusPorts, JoinAndHubPort) {
  EXPECT_EQ(joinBusPorts(1, {}), "usb1");
  EXPECT_EQ(joinBusPorts(2, {1, 4}), "2-1.4");
  for (const char* name : {"usb7", "2-1.4", "10-3.2.1.7"}) {
    int bus = 0;
    std::vector<int> ports;
    ASSERT_TRUE(splitBusPorts(bus, ports, name));
    EXPECT_EQ(joinBusPorts(bus, ports), name);
  }

  // The hub is the name with its last port removed; for "1-2" that is the root hub "usb1". A root
  // hub itself succeeds with an empty hub and port 0, so success alone does not mean there is a
  // parent.
  const struct {
    const char* name;
    bool ok;
    std::string hub;
    int port;
  } cases[] = {
      {"3-1.4.2", true, "3-1.4", 2}, {"1-2.3", true, "1-2", 3}, {"1-2", true, "usb1", 2},
      {"usb1", true, "", 0},         {"1-2.0", false, "keep", -5},
  };
  for (const auto& c : cases) {
    std::string hub = "keep";
    int port = -5;
    EXPECT_EQ(getHubPort(hub, port, c.name), c.ok) << c.name;
    EXPECT_EQ(hub, c.hub) << c.name;
    EXPECT_EQ(port, c.port) << c.name;
  }
}
