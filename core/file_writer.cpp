/*
 * Turns a log call into one text line and appends it to a file or to a stream given by the caller.
 * VLog formats on its own stack first and then writes under a shared lock, while switching or
 * closing the file takes the same lock exclusively, so file_ cannot change during a write. When no
 * file is open, lines are dropped silently.
 */
#include "core/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "core/tools.h"
#include "core/work_loop.h"

namespace corvane::Core::Logging {

namespace {

constexpr size_t kLineBuffer = 16384;

const char* LevelText(int level) {
  switch (level) {
    case kError: return "ERR";
    case kWarning: return "WAR";
    case kInfo:
    case kDebug:
    case kVerbose: return "   ";
    default: return "???";
  }
}

}  // namespace

size_t FormatLine(char* buffer, size_t capacity, int level, const char* tag,
                  const char* format, va_list arguments) {
  if (capacity < 2) return 0;
  const char* thread = Tools::GetThreadName();
  const unsigned iteration = WorkLoop::GetCurrentWorkLoopIteration();

  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char time_text[64];
  std::snprintf(time_text, sizeof time_text, "%04d%02d%02d.%02d%02d%02d.%03ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec / 1000));

  const char* level_text = LevelText(level);
  if (!tag) tag = "";
  // Iteration 0 shows as "--", any other as its low byte in two hex digits, so 0x1A3 prints A3 and
  // the columns stay aligned.
  int header = iteration == 0
                   ? std::snprintf(buffer, capacity, "%s %s %38s -- %-50s ", time_text,
                                   level_text, thread, tag)
                   : std::snprintf(buffer, capacity, "%s %s %38s %.2X %-50s ", time_text,
                                   level_text, thread, iteration & 0xFFu, tag);
  if (header < 0) return 0;
  // Header, message and newline together take at most kMaxLineLength bytes.
  const size_t limit = std::min(capacity, kMaxLineLength);
  // snprintf returns the length the header would have had, so a long tag has to be cut to what the
  // buffer holds, less one byte for the newline.
  size_t length = std::min(static_cast<size_t>(header), limit - 1);
  if (format && length + 1 < limit) {
    // vsnprintf writes at most (room - 1) characters and a terminating zero.
    const size_t room = limit - 1 - length + 1;
    // With a 100-byte header and a full-size limit, room is 16282: a 20000-byte message adds 16281
    // bytes, and the newline brings the line to 16382.
    int message = std::vsnprintf(buffer + length, room, format, arguments);
    if (message > 0) length += std::min(static_cast<size_t>(message), room - 1);
  }
  // Overwrites the terminating zero, so callers have to go by the returned length.
  buffer[length++] = '\n';
  return length;
}

FileWriter::FileWriter() = default;

FileWriter::~FileWriter() {
  std::unique_lock<std::shared_mutex> lock(lock_);
  CloseFile_Locked();
}

void FileWriter::CloseFile_Locked() {
  // A stream passed to SetFile, such as stderr, belongs to the caller and stays open.
  if (file_ && owns_file_) std::fclose(file_);
  file_ = nullptr;
  owns_file_ = false;
}

void FileWriter::SetFile(FILE* stream) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  CloseFile_Locked();
  size_ = 0;
  file_ = stream;
  owns_file_ = false;
}

void FileWriter::SetFilename(const std::filesystem::path& file) {
  std::unique_lock<std::shared_mutex> lock(lock_);
  SetFilename_Locked(file);
}

void FileWriter::SetFilename_Locked(const std::filesystem::path& file) {
  CloseFile_Locked();
  OpenFileAndGetItsSize(file);
}

bool FileWriter::OpenFileAndGetItsSize(const std::filesystem::path& file) {
  size_ = 0;
  // Log files are readable by the owner's group only.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  FILE* stream = ::fdopen(fd, "a+");
  if (!stream) {
    ::close(fd);
    return false;
  }
  file_ = stream;
  owns_file_ = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0) size_ = st.st_size;
  return true;
}

void FileWriter::VLog(int level, const char* tag, const char* format, va_list arguments) {
  char line[kLineBuffer];
  va_list copy;
  va_copy(copy, arguments);
  const size_t length = FormatLine(line, sizeof line, level, tag, format, copy);
  va_end(copy);
  if (length == 0) return;

  std::shared_lock<std::shared_mutex> lock(lock_);
  if (!file_) return;
  // stdio locks the stream for each call, so threads sharing the lock cannot mix their lines. A
  // short write is not added to the size.
  if (std::fwrite(line, 1, length, file_) == length) size_ += static_cast<int64_t>(length);
  std::fflush(file_);
}

}  // namespace corvane::Core::Logging
