/*
 * Limits a log file's size by moving numbered copies up one place and starting the live file
 * afresh. VLog writes through the base class and then tests the size; Rotate takes the inherited
 * lock exclusively, which Rotate_Locked expects to be held already.
 */
#include "core/rotating_file_writer.h"

#include <cstdio>
#include <mutex>
#include <system_error>

namespace corvane::Core::Logging {

RotatingFileWriter::RotatingFileWriter(const std::filesystem::path& directory, const char* stem,
                                       const char* extension, int maximum, int count)
    : directory_(directory),
      stem_(stem ? stem : ""),
      extension_(extension ? extension : ""),
      maximum_(maximum),
      count_(count < 0 ? 0 : count) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  SetFilename_Locked(GetFullPath());
  // A file already full from an earlier run is rotated before the first line is written.
  if (size_ >= maximum_) Rotate_Locked();
}

std::filesystem::path RotatingFileWriter::GetFullPath() const {
  return directory_ / (stem_ + extension_);
}

std::filesystem::path RotatingFileWriter::GetOlderPath(int i) const {
  if (i == 0) return GetFullPath();
  return directory_ / (stem_ + "." + std::to_string(i) + extension_);
}

void RotatingFileWriter::TruncateFile(const std::filesystem::path& file) {
  if (FILE* f = std::fopen(file.c_str(), "wb")) std::fclose(f);
}

void RotatingFileWriter::VLog(int level, const char* tag, const char* format,
                              va_list arguments) {
  FileWriter::VLog(level, tag, format, arguments);
  if (size_ > maximum_) Rotate();
}

void RotatingFileWriter::Rotate() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  // Several writers may have seen the size above the maximum; the first to get
  // here rotates, the others find a fresh file.
  if (size_ > maximum_) Rotate_Locked();
}

void RotatingFileWriter::Rotate_Locked() {
  CloseFile_Locked();
  std::error_code ignored;
  // Going from the oldest down frees each target name first. With a count of 2, copy 2 is removed,
  // copy 1 becomes 2 and the live file becomes 1.
  for (int i = count_; i >= 1; --i) {
    const auto older = GetOlderPath(i);
    if (std::filesystem::exists(older, ignored)) std::filesystem::remove(older, ignored);
    const auto newer = GetOlderPath(i - 1);
    if (std::filesystem::exists(newer, ignored)) std::filesystem::rename(newer, older, ignored);
  }
  const auto live = GetFullPath();
  // The live file is still here when the count is 0 or its rename failed; it is then emptied in
  // place.
  if (std::filesystem::exists(live, ignored)) TruncateFile(live);
  SetFilename_Locked(live);
}

}  // namespace corvane::Core::Logging
