/*
 * Checks small engine helpers for paths, text encodings, base64 streams and time values by
 * comparing their exact results. Path splitting and base64 run tables of inputs, while the
 * directory test works on a real temporary tree in which each step relies on what earlier steps
 * created. The tests share no state with one another, so they can run in any order, but the lines
 * inside the directory and encoding tests cannot be freely moved.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_root.h"
#include "usb/engine/core/disk_tools.h"
#include "usb/engine/core/encodings.h"
#include "usb/engine/core/stream_base64.h"
#include "usb/engine/core/time_tools.h"

namespace fs = std::filesystem;

// Trailing slashes are dropped and repeated ones count as one, so "/a/b//" splits into "/a" and
// "b". A bare name without a slash gives an empty string from both functions, not just from
// parent_path.
TEST(DiskTools, PathParts) {
  const struct {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/a", "/", "a"},   {"a/b/", "a", "b"}, {"abc", "", ""},      {"/a/b//", "/a", "b"},
      {"/", "/", ""},      {"a//b", "a", "b"}, {"/x/y/z", "/x/y", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diskTools::parent_path(c.path), c.parent) << c.path;
    EXPECT_EQ(diskTools::filename(c.path), c.name) << c.path;
  }
}

TEST(DiskTools, MkdirsExistsRealpath) {
  corvane::testing::TempDir dir;
  const std::string base = dir.Path().string();
  EXPECT_EQ(diskTools::mkdirs("", 0755), EINVAL);
  EXPECT_EQ(diskTools::mkdirs(base + "/a/b/c/", 0700), 0);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "a/b/c"));
  // Repeating the call on an existing directory is a success, not EEXIST, so callers need not
  // check first.
  EXPECT_EQ(diskTools::mkdirs(base + "/a/b/c/", 0700), 0);
  EXPECT_EQ(diskTools::mkdirs_for_file(base + "/f/g/file.txt", 0755), 0);
  EXPECT_TRUE(fs::is_directory(dir.Path() / "f/g"));

  std::ofstream(dir.Path() / "plain") << "x";
  // A plain file in the middle of the path gives ENOTDIR, and one at its end gives EEXIST. The
  // errno value is the return value itself.
  EXPECT_EQ(diskTools::mkdirs(base + "/plain/sub", 0755), ENOTDIR);
  EXPECT_EQ(diskTools::mkdirs(base + "/plain", 0755), EEXIST);
  fs::create_symlink(dir.Path() / "plain", dir.Path() / "link");

  // Starting at -1 shows that success writes 0 to the error output. The result tells the kind: 1
  // plain file, 2 directory, 3 symlink, -1 something else, 0 not there. The link is not followed,
  // or it would give 1 for its target.
  int error = -1;
  EXPECT_EQ(diskTools::exists((base + "/plain").c_str(), &error), 1);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(diskTools::exists((base + "/a").c_str()), 2);
  EXPECT_EQ(diskTools::exists((base + "/link").c_str()), 3);
  EXPECT_EQ(diskTools::exists("/dev/null"), -1);
  EXPECT_EQ(diskTools::exists((base + "/missing").c_str(), &error), 0);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(diskTools::exists(nullptr, &error), 0);
  EXPECT_EQ(error, EINVAL);

  EXPECT_EQ(diskTools::realpath((base + "/a/b/../b/c").c_str(), &error),
            fs::canonical(dir.Path() / "a/b/c").string());
  EXPECT_EQ(diskTools::realpath((base + "/missing").c_str(), &error), "");
  EXPECT_EQ(error, ENOENT);
}

TEST(Encodings, ConvertAndPick) {
  encodings::buffer wide;
  ASSERT_EQ(encodings::utf8_to_wide(encodings::to_buffer(std::string("h\xC3\xA9")), wide), 0);
  // The size is in bytes: two characters of four bytes each make 8, with no terminator counted.
  ASSERT_EQ(wide.first, 8u);
  const auto* units = reinterpret_cast<const uint32_t*>(wide.second.get());
  EXPECT_EQ(units[0], uint32_t('h'));
  EXPECT_EQ(units[1], 0xE9u);
  encodings::buffer back;
  ASSERT_EQ(encodings::wide_to_utf8(wide, back), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back.second.get()), back.first), "h\xC3\xA9");

  // Growth past the starting size: 100 ASCII bytes become 400 wide bytes.
  encodings::buffer big;
  ASSERT_EQ(encodings::ascii_to_wide(encodings::to_buffer(std::string(100, 'x')), big), 0);
  EXPECT_EQ(big.first, 400u);

  encodings::buffer out = encodings::new_buffer(5);
  EXPECT_EQ(encodings::convert(encodings::to_buffer(std::string("abc")), out, "UTF-8",
                               "NO-SUCH-CHARSET"),
            EINVAL);
  EXPECT_EQ(out.first, 0u);

  // The cache starts null and then holds the chosen name. The unknown charset is skipped for the
  // next candidate, and the second call returns that stored choice without regard to its own
  // arguments.
  const char* cache = nullptr;
  EXPECT_STREQ(encodings::get_encoding_impl(cache, "NO-SUCH-CHARSET", "UTF-16LE"), "UTF-16LE");
  EXPECT_STREQ(encodings::get_encoding_impl(cache, "UTF-8", "ASCII"), "UTF-16LE");  // first pick wins

  encodings::buffer kept = encodings::to_buffer(std::string("abcdef"));
  encodings::resize_buffer(kept, 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(kept.second.get()), kept.first), "abc");
  encodings::resize_buffer(kept, 0);
  EXPECT_EQ(kept.first, 0u);
}

TEST(StreamBase64, EncodeDecode) {
  // lineLength counts encoded characters. Twelve bytes encode to 16 characters, which at 8 per
  // line makes two lines, each ended by CRLF, the last one included. With 0 or -1 there are no
  // line breaks at all.
  const struct {
    std::string plain;
    int lineLength;
    std::string encoded;
  } cases[] = {
      {"abc", 0, "YWJj"},
      {"a", 0, "YQ=="},
      {"ab", 0, "YWI="},
      {"", 0, ""},
      {"abcdefghijkl", 8, "YWJjZGVm\r\nZ2hpamts\r\n"},
      {"abcdefg", 8, "YWJjZGVm\r\nZw==\r\n"},
      {"abcdefg", -1, "YWJjZGVmZw=="},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.plain);
    std::ostringstream out;
    base64::encode(in, out, c.lineLength);
    EXPECT_EQ(out.str(), c.encoded) << c.plain;
    std::istringstream back(c.encoded);
    std::ostringstream decoded;
    base64::decode(back, decoded);
    EXPECT_EQ(decoded.str(), c.plain) << c.encoded;
  }
  std::istringstream split("YW\nJj");
  std::ostringstream out;
  base64::decode(split, out);
  EXPECT_EQ(out.str(), "abc");
  std::istringstream single("YWJjZ");
  std::ostringstream shortOut;
  base64::decode(single, shortOut);
  EXPECT_EQ(shortOut.str(), "abc");  // one leftover character gives nothing
}

TEST(TimeTools, SplitSeconds) {
  timespec spec{};
  // Both fractions are exact in binary, so the split can be compared without a tolerance.
  Time::setTimeSpec(spec, 1.25);
  EXPECT_EQ(spec.tv_sec, 1);
  EXPECT_EQ(spec.tv_nsec, 250000000);
  timeval val{};
  Time::setTimeVal(val, 61.5);
  EXPECT_EQ(val.tv_sec, 61);
  EXPECT_EQ(val.tv_usec, 500000);
  // Negative time becomes zero. The struct still holds 61.5 seconds here, so this also shows that
  // both fields are overwritten.
  Time::setTimeVal(val, -3.0);
  EXPECT_EQ(val.tv_sec, 0);
  EXPECT_EQ(val.tv_usec, 0);
  const double now = Time::getHighTimer();
  EXPECT_GT(now, 1.6e9);
}
