#pragma once

#include <cstdio>
#include <string>

namespace corvane::cli {

// A password that is wiped from memory when it goes.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& Text() const { return text_; }
  // Appends one byte; a full buffer moves to a larger one, the old one wiped.
  void Append(char c);

 private:
  std::string text_;
};

// Prints "Password: " to `out` and reads one line from `in_fd` with the
// terminal's echo off; the line end is not part of it, and end of input or a
// read error gives what was read so far. The terminal is restored on every
// way out, a terminating signal included (whose default action then runs).
void PromptPassword(std::FILE* out, int in_fd, SecretText& password);

// Empty, or holding white space: not a password the account server takes.
bool IsUnusablePassword(const std::string& password);

}  // namespace corvane::cli
