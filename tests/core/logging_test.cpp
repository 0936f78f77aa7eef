/*
 * Follows a log message from the call to the bytes in a file. A Logger derives its tag from a
 * function signature, takes its level from a numbered channel and hands admitted messages to the
 * writers added to that channel. Capture writers show what a writer receives, FormatLine is called
 * directly to check the line layout, and file writers show what lands on disk. Levels and writers
 * belong to the process and writers stay registered, so a writer added by one test also hears
 * later messages on its channel.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "core/file_writer.h"
#include "core/tools.h"
#include "core/work_loop.h"
#include "tests/support/capture_writer.h"
#include "tests/support/temp_root.h"

namespace Logging = corvane::Core::Logging;
using corvane::testing::CaptureWriter;

// The tag is the qualified function name without return type, parameters, the leading "corvane::"
// and a trailing lambda part, so a lambda logs under the function that holds it. Text without
// parentheses passes as it is, and a null signature gives an empty tag.
TEST(LoggerTag, DerivedFromSignatures) {
  const std::pair<const char*, const char*> cases[] = {
      {"void corvane::Core::WorkLoop::Worker()", "Core::WorkLoop::Worker"},
      {"virtual void corvane::Session::DeviceConnections::UTClosed(uint32_t, int)",
       "Session::DeviceConnections::UTClosed"},
      {"static void corvane::SessionImpl::ClearDeviceOwner(const string&)",
       "SessionImpl::ClearDeviceOwner"},
      {"SSL* corvane::Net::CreateSSL(SOCKET, SSL_CTX*, bool)", "Net::CreateSSL"},
      {"corvane::SessionImpl::NotifyLogout(const string&)::<lambda()>",
       "SessionImpl::NotifyLogout"},
      {"main(int, const char**)::<lambda()>", "main"},
      {"void signal_handler(int)", "signal_handler"},
      {"tilousb", "tilousb"},
      {"", ""},
      {"const std::string& corvane::Platform::Name()", "Platform::Name"},
      {"static const char* corvane::X::Y()", "X::Y"},
  };
  for (const auto& [signature, tag] : cases)
    EXPECT_EQ(Logging::TagFromSignature(signature), tag) << signature;
  EXPECT_EQ(Logging::TagFromSignature(nullptr), "");
}

TEST(LoggerTag, LongNamesAreCutAt127) {
  const std::string name(300, 'x');
  const std::string signature = "void " + name + "(int)";
  EXPECT_EQ(Logging::TagFromSignature(signature.c_str()), std::string(127, 'x'));
}

TEST(Logging, LevelsAndDispatch) {
  // Holds only while no writer has been added anywhere in the process, so this check has to come
  // before the first AddWriter.
  EXPECT_FALSE(Logging::Initialized());
  EXPECT_EQ(Logging::GetLevel(40), 0);
  EXPECT_EQ(Logging::GetLevel(1000), 0);

  // Writers are never unregistered, and other threads (the settings
  // notifier's) may log until the very end: never freed.
  static CaptureWriter& capture = *new CaptureWriter;
  Logging::AddWriter(&capture, 40);
  Logging::AddWriter(&capture, 40);  // kept once
  EXPECT_TRUE(Logging::Initialized());

  // A channel that was never set stands at level 0, which stops even errors.
  Logging::Logger("off", 40).Error("dropped at level 0");
  Logging::SetLevel(3, 40);
  // Raising the channel to 4 reaches only loggers made afterwards: this one still drops its Debug
  // call, while "after" lets the same level through.
  Logging::Logger before("before", 40);
  Logging::SetLevel(4, 40);
  before.Debug("dropped: level cached at 3");
  Logging::Logger("after", 40).Debug("debug %d", 4);
  Logging::Logger("after", 40).Verbose("dropped: verbose");
  // An explicit level 7 gets through although the channel stands at 4, where Verbose has just been
  // dropped.
  Logging::Logger("any", 40).Log(7, "level %s", "seven");
  Logging::Logger tagged("void corvane::A::B()", 40);
  // Each Tag call appends "#x;" to the derived name and returns the logger for chaining; repeated
  // tags are not merged, hence "A::B#x;#x;".
  tagged.Tag("x").Tag("x");
  tagged.Warning("tagged");
  Logging::SetLevel(5, 1000);
  Logging::AddWriter(&capture, 1000);
  Logging::Logger("far", 1000).Verbose("big channel");

  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{
                                 "4|after|debug 4",
                                 "7|any|level seven",
                                 "2|A::B#x;#x;|tagged",
                                 "5|far|big channel",
                             }));
}

namespace {

// The attribute sits on a separate declaration because GCC does not accept one after the
// declarator of a function definition. The 3 and 4 are the positions of the format string and of
// the first variable argument.
std::string Formatted(int level, const char* tag, const char* format, ...)
    CV_PRINTF_FORMAT(3, 4);
std::string Formatted(int level, const char* tag, const char* format, ...) {
  char line[16384];
  va_list arguments;
  va_start(arguments, format);
  const size_t n = Logging::FormatLine(line, sizeof line, level, tag, format, arguments);
  va_end(arguments);
  // The returned length sets the end of the string, so nothing here depends on a terminating null.
  return std::string(line, n);
}

// With right set, the blanks go in front and the text ends up right-aligned. Text that already
// fills the width must return early, because the unsigned subtraction below would wrap around for
// longer text.
std::string Pad(const std::string& s, size_t width, bool right) {
  if (s.size() >= width) return s;
  std::string fill(width - s.size(), ' ');
  return right ? fill + s : s + fill;
}

const std::regex kTime(R"(^\d{8}\.\d{6}\.\d{3} )");  // 19 characters and a blank

}  // namespace

TEST(FileWriterLine, FormatOutsideAnyLoop) {
  corvane::Core::Tools::SetThreadName("tester");
  const std::string line = Formatted(2, "Net::CreateSSL", "value %d", 42);
  ASSERT_TRUE(std::regex_search(line, kTime)) << line;
  // The time stamp and its blank take 20 characters, so the level starts at index 20. "tester"
  // gets 32 blanks in front to fill 38 columns and the 14 characters of the tag get 36 behind to
  // fill 50. Outside a work loop "--" fills the iteration column.
  EXPECT_EQ(line.substr(20), "WAR " + Pad("tester", 38, true) + " -- " +
                                 Pad("Net::CreateSSL", 50, false) + " value 42\n");

  const std::pair<int, const char*> levels[] = {{1, "ERR"}, {2, "WAR"}, {3, "   "},
                                                {4, "   "}, {5, "   "}, {7, "???"}};
  for (const auto& [level, text] : levels)
    EXPECT_EQ(Formatted(level, "t", "m").substr(20, 3), text) << level;
}

// The column widths 38 and 50 are minimums, so longer names push the rest to the right. Linux
// keeps just 15 characters of a thread name, so the 60 seen here must come from a copy held by the
// program.
TEST(FileWriterLine, LongTextIsNotCutInTheHeader) {
  corvane::Core::Tools::SetThreadName(std::string(60, 'T').c_str());
  const std::string tag(70, 'g');
  const std::string line = Formatted(3, tag.c_str(), "m");
  EXPECT_EQ(line.substr(20), "    " + std::string(60, 'T') + " -- " + tag + " m\n");
}

TEST(FileWriterLine, OverlongMessageIsCut) {
  const std::string message(20000, 'm');
  const std::string line = Formatted(3, "tag", "%s", message.c_str());
  // The buffer in Formatted has 16384 bytes and the line uses two fewer. The cut falls on the
  // message, so the closing line feed survives.
  EXPECT_EQ(line.size(), 16382u);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line[line.size() - 2], 'm');
}

TEST(FileWriterLine, LoopNameAndIterationInsideAWorkLoop) {
  auto loop = corvane::Core::WorkLoop::Create("net:info");
  loop->Launch(1);
  // Nine tasks go first, so the one that formats the line is the tenth and its iteration prints as
  // two upper-case hex digits, 0A. Inside the loop the loop's name takes the place of the thread
  // name.
  for (int i = 0; i < 9; ++i) loop->Perform([] {});
  std::string line;
  // PerformSync returns after the task has run, which makes it sound to capture line by reference
  // and read it below.
  loop->PerformSync([&] { line = Formatted(3, "T", "tenth"); });
  loop->Terminate(false);
  EXPECT_EQ(line.substr(20), "    " + Pad("net:info", 38, true) + " 0A " + Pad("T", 50, false) +
                                 " tenth\n");
}

TEST(FileWriter, AppendsLinesAndCountsSize) {
  corvane::testing::TempDir dir;
  const auto file = dir.Path() / "plain.log";
  Logging::FileWriter* writer = Logging::CreateFileWriter(file);
  Logging::SetLevel(3, 41);
  Logging::AddWriter(writer, 41);
  Logging::Logger("one", 41).Info("first");
  Logging::Logger("two", 41).Error("second");
  // The file is read straight after the log calls with no flush between, so a line must have
  // reached it by the time its call returns. GetSize has to match the bytes on disk.
  const std::string content = corvane::testing::ReadFile(file);
  EXPECT_EQ(static_cast<int64_t>(content.size()), writer->GetSize());
  EXPECT_NE(content.find("first\n"), std::string::npos);
  EXPECT_NE(content.find(" ERR "), std::string::npos);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2);
  // The comparison is exact: mode 0640, with no access for other users.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
}

// The writer does not create the parent directory, and lines it could not store do not count
// towards its size.
TEST(FileWriter, MissingDirectoryDropsLinesSilently) {
  corvane::testing::TempDir dir;
  Logging::FileWriter* writer = Logging::CreateFileWriter(dir.Path() / "no" / "such.log");
  Logging::SetLevel(3, 42);
  Logging::AddWriter(writer, 42);
  Logging::Logger("t", 42).Error("nowhere");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "no"));
  EXPECT_EQ(writer->GetSize(), 0);
}

TEST(Logging, ControlBytesAreEscapedForEveryWriterUtf8IsNot) {
  static CaptureWriter& capture = *new CaptureWriter;  // never freed, as above
  Logging::AddWriter(&capture, 41);
  corvane::testing::TempRoot root;
  const auto file = root.Path() / "escape.log";
  Logging::AddWriter(Logging::CreateFileWriter(file), 41);
  Logging::SetLevel(3, 41);
  // The control bytes arrive through the %s argument, so escaping has to cover the formatted text,
  // and the tag needs it as well. The literal backslash in "\\x41" is left alone, which means a
  // reader of the log cannot tell it from an escaped byte.
  Logging::Logger("tag\x1b", 41).Info("a%sb", "\n\r\x1b[2J\x7f caf\xc3\xa9 \\x41");
  const std::string expected = "a\\x0A\\x0D\\x1B[2J\\x7F caf\xc3\xa9 \\x41b";
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], "3|tag\\x1B|" + expected);

  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // One line, ending in its own line feed and holding no other control byte.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  // The last byte is left out because it is the line's own line feed.
  for (size_t i = 0; i + 1 < text.size(); ++i)
    EXPECT_FALSE(static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f) << i;

  // The rows sit on the edges of the escaped range: 0x1F and 0x7F become a backslash, an x and two
  // upper-case hex digits, while 0x20, "~" and bytes from 0x80 up stay as they are.
  const std::pair<const char*, const char*> table[] = {
      {"", ""}, {"plain", "plain"}, {"\t", "\\x09"}, {"\x01\x1f", "\\x01\\x1F"},
      {"\x20~\x80\xff", "\x20~\x80\xff"}, {"\nab", "\\x0Aab"}, {"a\rb\x7f", "a\\x0Db\\x7F"}};
  for (const auto& [in_text, out_text] : table)
    EXPECT_EQ(Logging::EscapeControlBytes(in_text), out_text) << in_text;
}
