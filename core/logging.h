#pragma once

#include <cstdarg>
#include <filesystem>
#include <string>
#include <string_view>

#if defined(__GNUC__)
#define CV_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CV_PRINTF_FORMAT(fmt, args)
#endif

namespace corvane::Core::Logging {

// Levels: 1 error, 2 warning, 3 info, 4 debug, 5 verbose; 0 is off.
enum Level { kOff = 0, kError = 1, kWarning = 2, kInfo = 3, kDebug = 4, kVerbose = 5 };

// A log sink. VLog may run on any thread, concurrently, with the registry's
// shared lock held: it must not call SetLevel or AddWriter. It formats from
// its own copy of the arguments (the dispatch hands every writer the message
// already formatted and escaped, as "%s" and the text).
class Writer {
 public:
  virtual ~Writer();
  virtual void VLog(int level, const char* tag, const char* format, va_list arguments) = 0;
};

class FileWriter;
class RotatingFileWriter;

void SetLevel(int level, int channel);
int GetLevel(int channel);
// Writers are never removed and never freed by the registry.
void AddWriter(Writer* writer, int channel);
bool Initialized();

struct Data;
Data& GetData();

FileWriter* GetStderrWriter();
FileWriter* CreateFileWriter(const std::filesystem::path& file);
RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& file, int maximum,
                                             int count);
RotatingFileWriter* CreateRotatingFileWriter(const std::filesystem::path& directory,
                                             const char* stem, const char* extension,
                                             int maximum, int count);

// Every byte below 0x20 and 0x7F as "\xNN" (upper-case hex); other bytes,
// UTF-8 included, unchanged. Applied to every message and tag before any
// writer sees it.
std::string EscapeControlBytes(std::string_view text);

// The tag a logger derives from a function signature
// ("void corvane::Core::WorkLoop::Worker()" gives "Core::WorkLoop::Worker").
std::string TagFromSignature(const char* signature);

// Made per logging call from the caller's signature. The channel's level is
// read once, here; a call below it costs one comparison. The signature must
// outlive the logger (it is normally __PRETTY_FUNCTION__); the tag is only
// derived when a line is actually written.
class Logger {
 public:
  Logger(const char* signature, int channel);

  Logger& Tag(const std::string& text);

  void Error(const char* format, ...) CV_PRINTF_FORMAT(2, 3);
  void Warning(const char* format, ...) CV_PRINTF_FORMAT(2, 3);
  void Info(const char* format, ...) CV_PRINTF_FORMAT(2, 3);
  void Debug(const char* format, ...) CV_PRINTF_FORMAT(2, 3);
  void Verbose(const char* format, ...) CV_PRINTF_FORMAT(2, 3);
  // No level check: the caller filters.
  void Log(int level, const char* format, ...) CV_PRINTF_FORMAT(3, 4);
  void VLog(int level, const char* format, va_list arguments) CV_PRINTF_FORMAT(3, 0);
  // Sends one line to every writer of the channel.
  void VLog(int level, const char* tag, const char* format, va_list arguments)
      CV_PRINTF_FORMAT(4, 0);

  bool Enabled(int level) const { return level_ >= level; }
  int GetChannel() const { return channel_; }
  // Tag and extra tags, as written on each line.
  const std::string& GetTag() const;

 private:
  const char* signature_;
  mutable std::string tag_;
  mutable bool tag_ready_ = false;
  std::string extra_tags_;
  int channel_;
  int level_;
};

#define CV_LOGGING_LEVEL_FN(Name, LevelValue)                        \
  inline void Logger::Name(const char* format, ...) {               \
    if (level_ < (LevelValue)) return;                              \
    va_list arguments;                                              \
    va_start(arguments, format);                                    \
    VLog((LevelValue), GetTag().c_str(), format, arguments);        \
    va_end(arguments);                                              \
  }
CV_LOGGING_LEVEL_FN(Error, kError)
CV_LOGGING_LEVEL_FN(Warning, kWarning)
CV_LOGGING_LEVEL_FN(Info, kInfo)
CV_LOGGING_LEVEL_FN(Debug, kDebug)
CV_LOGGING_LEVEL_FN(Verbose, kVerbose)
#undef CV_LOGGING_LEVEL_FN

}  // namespace corvane::Core::Logging

// A logger for the enclosing function on the given channel.
#define CV_LOGGER(channel) ::corvane::Core::Logging::Logger(__PRETTY_FUNCTION__, (channel))
