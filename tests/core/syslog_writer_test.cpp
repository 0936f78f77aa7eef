/*
 * Checks that SyslogWriter passes on only error lines that have text, each as tag, colon, space
 * and formatted message. Lines collects what the sink receives. The first test calls the writer
 * directly through Send, and the second reaches it through a Logger and the writer registry.
 */
#include "core/syslog_writer.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"

namespace corvane::Core::Logging {
namespace {

// The sink captures this object by pointer, so a Lines must outlive the writer that holds its
// sink.
struct Lines {
  std::mutex mutex;
  std::vector<std::string> sent;
  SyslogWriter::Sink Sink() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      sent.push_back(line);
    };
  }
};

// VLog takes a va_list, so this wrapper makes one from ordinary arguments.
void Send(Writer& writer, int level, const char* tag, const char* format, ...)
    CV_PRINTF_FORMAT(4, 5);
void Send(Writer& writer, int level, const char* tag, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  writer.VLog(level, tag, format, arguments);
  va_end(arguments);
}

TEST(SyslogWriterTest, OnlyErrorLinesWithTextAreSent) {
  Lines lines;
  SyslogWriter writer(lines.Sink());
  for (int level : {0, 2, 3, 4, 5, 9})
    Send(writer, level, "Tag", "level %d", level);
  EXPECT_TRUE(lines.sent.empty());

  Send(writer, kError, "Control::Host", "port %d busy", 11235);
  // A message that formats to nothing is dropped even at error level, so three of these four calls
  // reach the sink.
  Send(writer, kError, "Empty", "%s", "");
  const std::string long_text(3000, 'x');
  Send(writer, kError, "Long", "%s!", long_text.c_str());
  Send(writer, kError, "Percent", "100%% of %s", "it");
  ASSERT_EQ(lines.sent.size(), 3u);
  EXPECT_EQ(lines.sent[0], "Control::Host: port 11235 busy");
  EXPECT_EQ(lines.sent[1], "Long: " + long_text + "!");
  EXPECT_EQ(lines.sent[2], "Percent: 100% of it");
}

TEST(SyslogWriterTest, ServesChannelZeroThroughTheRegistry) {
  static Lines lines;  // outlives the writer, which the registry never frees
  auto* writer = new SyslogWriter(lines.Sink());  // the registry never frees writers
  AddWriter(writer, 40);
  // The channel itself is opened to kVerbose, leaving it to the writer to hold back the info and
  // warning lines.
  SetLevel(kVerbose, 40);
  Logger logger("void corvane::Daemon::Init()", 40);
  logger.Info("started");
  logger.Warning("slow");
  logger.Error("cannot open %s", "/dev/tilousb");
  ASSERT_EQ(lines.sent.size(), 1u);
  EXPECT_EQ(lines.sent[0], logger.GetTag() + ": cannot open /dev/tilousb");
}

}  // namespace
}  // namespace corvane::Core::Logging
