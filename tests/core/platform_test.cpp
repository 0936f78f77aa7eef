/*
 * Compares the platform facts with fixed values and with system files planted for the occasion. A
 * test that depends on a system file first makes a TempRoot and writes the file there under its
 * usual absolute path; the Platform call that follows reads it from that root. Facts that differ
 * between machines are checked just for being non-empty.
 */
#include "core/platform.h"

#include <gtest/gtest.h>

#include "tests/support/temp_root.h"

namespace corvane {
namespace {

TEST(PlatformTest, FixedFacts) {
  EXPECT_EQ(Platform::GetUserAgent(), "Corvane/4.1.12842 (Linux)");
  EXPECT_EQ(Platform::GetSystemType(), "Linux");
  EXPECT_EQ(Platform::GetOSType(), 2);
  EXPECT_EQ(Platform::GetOSBits(), 0);
  EXPECT_TRUE(Platform::IsIPv6Supported());
  EXPECT_FALSE(Platform::GetHostname().empty());
  EXPECT_FALSE(Platform::GetConsoleUser().empty());
}

TEST(PlatformTest, OSVersionIsTheTrimmedKernelTextAndTheMachine) {
  testing::TempRoot root;
  root.WriteFile("/proc/version", "  Linux version 6.1.0 (gcc) #1 SMP\n");
  const std::string version = Platform::GetOSVersion();
  // rfind with start 0 can match only at the very beginning, so this is a prefix check that proves
  // the leading spaces and the line feed are gone. The machine name after the parenthesis depends
  // on the host.
  EXPECT_EQ(version.rfind("Linux version 6.1.0 (gcc) #1 SMP (", 0), 0u) << version;
  EXPECT_EQ(version.back(), ')');
  // The newer root takes over while the first still lives. It has no /proc/version, so the text
  // part is empty and the result starts with the space before the parenthesis.
  testing::TempRoot empty;
  EXPECT_EQ(Platform::GetOSVersion().rfind(" (", 0), 0u);
}

TEST(PlatformTest, HardwareIdFromTheFirstSourceThatOpens) {
  constexpr const char* kUuid = "/sys/class/dmi/id/product_uuid";
  constexpr const char* kMachineId = "/var/lib/dbus/machine-id";
  constexpr const char* kCpuinfo = "/proc/cpuinfo";
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    std::string expected;
  } cases[] = {
      {"uuid first, cut to 36 bytes",
       {{kUuid, "4c4c4544-0042-3510-8052-b4c04f4d4e31-extra\n"},
        {kMachineId, "0123456789abcdef0123456789abcdef\n"}},
       "4c4c4544-0042-3510-8052-b4c04f4d4e31"},
      {"machine id without its line feed",
       {{kMachineId, "0123456789abcdef0123456789abcdef\n"}},
       "0123456789abcdef0123456789abcdef"},
      {"cut at a carriage return", {{kMachineId, " abc\rdef"}}, "abc"},
      {"cpuinfo serial line whole",
       {{kCpuinfo, "processor\t: 0\nmodel name\t: ARMv7\nSerial\t\t: 00000000deadbeef\nRevision: 1\n"}},
       "Serial\t\t: 00000000deadbeef"},
      {"cpuinfo without serial", {{kCpuinfo, "processor\t: 0\n"}}, ""},
      {"an empty source that opens still wins", {{kUuid, ""}, {kMachineId, "abc"}}, ""},
      {"no source", {}, ""},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, or a file from one case would be found as a source in the next.
    testing::TempRoot root;
    for (const auto& [file, text] : c.files) root.WriteFile(file, text);
    EXPECT_EQ(Platform::ReadSystemHID(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace corvane
