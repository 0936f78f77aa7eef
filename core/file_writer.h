#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <shared_mutex>

#include "core/logging.h"

namespace corvane::Core::Logging {

// Longest line written, newline included.
constexpr size_t kMaxLineLength = 16382;

// Formats one line per call:
//   <time> <level> <thread, right-aligned 38> <iteration or --> <tag, left 50> <message>
// and appends it to a file (or a stream such as stderr) with one stdio call.
class FileWriter : public Writer {
 public:
  FileWriter();
  ~FileWriter() override;

  // Writes to the given stream from now on (not closed by the writer).
  void SetFile(FILE* stream);
  // Closes the current file and opens the given one for appending.
  void SetFilename(const std::filesystem::path& file);
  void VLog(int level, const char* tag, const char* format, va_list arguments) override
      CV_PRINTF_FORMAT(4, 0);

  int64_t GetSize() const { return size_.load(); }

 protected:
  // Opens for appending (created 0640); size is the file's size, or 0.
  bool OpenFileAndGetItsSize(const std::filesystem::path& file);
  // Unlocked forms for callers that hold lock_ exclusively.
  void CloseFile_Locked();
  void SetFilename_Locked(const std::filesystem::path& file);

  std::shared_mutex lock_;
  FILE* file_ = nullptr;
  bool owns_file_ = false;
  std::atomic<int64_t> size_{0};
};

// Formats a line (without writing it) into `buffer`; returns its length, or
// 0 when the header cannot be formatted. Exposed for tests.
size_t FormatLine(char* buffer, size_t capacity, int level, const char* tag,
                  const char* format, va_list arguments) CV_PRINTF_FORMAT(5, 0);

}  // namespace corvane::Core::Logging
