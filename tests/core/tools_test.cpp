/*
 * Checks the helpers in Core::Tools: Base64, MD5, thread names, clocks, sleeping, error texts and
 * random numbers. Published vectors drive the Base64 and MD5 tables. The other tests fix details
 * such as the zeros Decode leaves after the data and outputs that stay untouched on refusal.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/md5.h"
#include "core/tools.h"

namespace Tools = corvane::Core::Tools;

namespace {
std::vector<unsigned char> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
}  // namespace

// RFC 4648 section 10.
TEST(Base64, EncodesRfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    std::string text;
    EXPECT_TRUE(Tools::Base64::Encode(Bytes(plain), text)) << plain;
    EXPECT_EQ(text, encoded);
  }
}

TEST(Base64, DecodePadsWithZerosToTheTextLength) {
  const std::pair<const char*, const char*> cases[] = {
      {"f", "Zg=="},       {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    std::vector<unsigned char> data;
    ASSERT_TRUE(Tools::Base64::Decode(encoded, data)) << encoded;
    std::vector<unsigned char> expected = Bytes(plain);
    // The decoded vector is as long as the text, not as the data: "Zg==" gives 'f' and three
    // zeros. Its size therefore does not tell how many bytes were encoded.
    expected.resize(std::string(encoded).size(), 0);
    EXPECT_EQ(data, expected) << encoded;
  }
  // Text without any padding characters gets a zero as well, because four characters carry only
  // three bytes.
  std::vector<unsigned char> abc;
  ASSERT_TRUE(Tools::Base64::Decode("YWJj", abc));
  EXPECT_EQ(abc, (std::vector<unsigned char>{'a', 'b', 'c', 0}));
}

TEST(Base64, RefusalsLeaveTheOutputUnchanged) {
  std::string text = "keep";
  // Empty input counts as a refusal in both directions, not as an empty result.
  EXPECT_FALSE(Tools::Base64::Encode({}, text));
  EXPECT_EQ(text, "keep");

  std::vector<unsigned char> data{1, 2, 3};
  EXPECT_FALSE(Tools::Base64::Decode("", data));
  EXPECT_FALSE(Tools::Base64::Decode("!!!!", data));
  EXPECT_EQ(data, (std::vector<unsigned char>{1, 2, 3}));
}

TEST(Base64, LongInputStaysOnOneLine) {
  // These 3000 bytes encode to 4000 characters, far beyond the 64 or 76 at which common Base64
  // formats break lines.
  std::vector<unsigned char> data(3000, 0xAB);
  std::string text;
  ASSERT_TRUE(Tools::Base64::Encode(data, text));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  std::vector<unsigned char> back;
  ASSERT_TRUE(Tools::Base64::Decode(text, back));
  // Drops the zero tail that Decode adds, going from 4000 bytes back to 3000, before the
  // comparison.
  back.resize(data.size());
  EXPECT_EQ(back, data);
}

// RFC 1321 appendix A.5.
TEST(Md5, Rfc1321TestSuite) {
  // The last two inputs have 62 and 80 bytes. With MD5's padding and length added, both need a
  // second 64-byte block.
  const std::pair<const char*, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [input, hex] : cases) {
    EXPECT_EQ(Tools::Md5::HexDigest(input), hex) << '"' << input << '"';
    std::vector<unsigned char> digest;
    ASSERT_TRUE(Tools::Md5::Digest(input, digest));
    EXPECT_EQ(digest.size(), 16u);
  }
}

TEST(ThreadName, LongNamesAreCutAndUnnamedThreadsShowTheirHandle) {
  // A fresh thread starts without a name set by SetThreadName, and the main thread's name stays
  // untouched.
  std::thread([] {
    const std::string handle = Tools::GetThreadName();
    char expected[64];
    std::snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(pthread_self()));
    EXPECT_EQ(handle, expected);
    EXPECT_EQ(std::string(Tools::GetThreadName()), handle);

    // At most 127 characters are kept. The shorter name set next must replace the long one
    // completely, with no rest of it behind.
    Tools::SetThreadName(std::string(200, 'n').c_str());
    EXPECT_EQ(std::string(Tools::GetThreadName()), std::string(127, 'n'));
    Tools::SetThreadName("short");
    EXPECT_STREQ(Tools::GetThreadName(), "short");
  }).join();
}

TEST(Tools, ClocksAndSmallHelpers) {
  // The bound is in milliseconds since 1970 and falls in 2020, so a clock counting seconds would
  // fail here.
  EXPECT_GT(Tools::Time(), 1'600'000'000'000LL);
  const int64_t a = Tools::SteadyTime();
  // Zero and negative durations must return without waiting, which the steady clock confirms
  // below.
  Tools::SleepSec(0);
  Tools::SleepSec(-3);
  EXPECT_LT(Tools::SteadyTime() - a, 1000);
  EXPECT_EQ(Tools::Compat::strerror(ENOENT), "No such file or directory");
  EXPECT_GE(Tools::Random(), 0);
}
