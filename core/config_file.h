#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <json/value.h>

namespace corvane::Core::ConfigFile {

enum class ReadResult {
  kOk,          // `out` is an object, or null for a missing or empty file
  kUnreadable,  // the file exists but cannot be read by this user
  kBadText,     // the text does not parse, or its top level is not an object
};

// Reads and parses a configuration file. Never throws. For a result other
// than kOk, `why` (when given) says what is wrong: the system's error, the
// parser's message with its position, or the kind of value at the top.
ReadResult Read(const std::filesystem::path& file, Json::Value& out, std::string* why = nullptr);

// The written form: compact JSON text and one line feed.
std::string WrittenForm(const Json::Value& document);

// Replaces `file` with `text` atomically. The temporary file beside it has a
// unique name and is created exclusively; before any byte is written it gets
// the old file's mode and owner (`new_mode` when there is no old file), or
// `forced_mode` when that is not 0. It is flushed to disk, then renamed over
// the old file; on any failure the old file stays and no temporary is left.
// Logs the reason of a failure and returns false.
bool Replace(const std::filesystem::path& file, const std::string& text, mode_t new_mode,
             mode_t forced_mode = 0);

// For tests: a pause before Replace flushes the new file to disk, as a
// loaded disk makes one; zero (the default) for none. Set it before writers run.
void SetSyncDelay(std::chrono::milliseconds delay);

// Removes the temporaries that a writer killed inside Replace left beside
// `file`: regular files named exactly as Replace names them, nothing else.
// Call it with the file's Lock held, so no running writer loses its own.
// Logs one info line per file removed.
void RemoveLeftovers(const std::filesystem::path& file);

// An exclusive lock shared by every process that writes `file`: a lock file
// beside it ("<file>.lock"), held with flock until destruction. Separate
// instances exclude each other also within one process.
class Lock {
 public:
  explicit Lock(const std::filesystem::path& file);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace corvane::Core::ConfigFile
