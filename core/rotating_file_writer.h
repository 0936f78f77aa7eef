#pragma once

#include <filesystem>
#include <string>

#include "core/file_writer.h"

namespace corvane::Core::Logging {

// Keeps directory/stem+extension below `maximum` bytes (a file grows just past
// it before it rotates) and `count` older copies stem.1 (newest) .. stem.count.
class RotatingFileWriter : public FileWriter {
 public:
  RotatingFileWriter(const std::filesystem::path& directory, const char* stem,
                     const char* extension, int maximum, int count);

  void VLog(int level, const char* tag, const char* format, va_list arguments) override
      CV_PRINTF_FORMAT(4, 0);

  std::filesystem::path GetFullPath() const;
  // The older copy number i (1 is the newest).
  std::filesystem::path GetOlderPath(int i) const;
  void Rotate();

  static void TruncateFile(const std::filesystem::path& file);

 private:
  void Rotate_Locked();

  std::filesystem::path directory_;
  std::string stem_;
  std::string extension_;
  int64_t maximum_;
  int count_;
};

}  // namespace corvane::Core::Logging
