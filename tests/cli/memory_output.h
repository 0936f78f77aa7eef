#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace corvane::testing {

// A stdio stream into memory, for what the command classes print.
class MemoryOutput {
 public:
  MemoryOutput() { Open(); }
  ~MemoryOutput() { Close(); }
  MemoryOutput(const MemoryOutput&) = delete;
  MemoryOutput& operator=(const MemoryOutput&) = delete;

  std::FILE* File() const { return file_; }
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }
  // Forgets what was printed so far.
  void Clear() {
    Close();
    Open();
  }

 private:
  void Open() { file_ = ::open_memstream(&buffer_, &size_); }
  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
    file_ = nullptr;
    buffer_ = nullptr;
    size_ = 0;
  }

  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_ = nullptr;
};

}  // namespace corvane::testing
