#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace corvane::cli {

// The texts of one kind of asynchronous command and its failure result.
struct AsyncMessages {
  const char* refused;
  const char* not_responding;
  const char* no_answer;
  const char* timeout;
  const char* error_prefix;
  const char* success;
  int failure;
};

extern const AsyncMessages kCommonMessages;
extern const AsyncMessages kLoginMessages;

// Starts a library command (`start` gives its id, 0 when refused) and waits
// for its "command_result" up to `wait_ms` on the steady clock. Prints the
// outcome; 0 on "OK", else the messages' failure result. `error_word`, when
// given, receives the result's error word (empty when there is none).
int AwaitCommand(std::FILE* out, const std::function<int()>& start, int wait_ms,
                 const AsyncMessages& messages, std::string* error_word = nullptr);

// The common shape: the status wait must give "logged in", then
// StartLibrary, then AwaitCommand.
int RunAsyncCommand(std::FILE* out, int status_wait_ms, const std::function<int()>& start,
                    int wait_ms);

// The status wait of most commands; false after its message.
bool NeedLoggedIn(std::FILE* out, int status_wait_ms);
// StartLibrary; false after its message.
bool StartLibraryOrReport(std::FILE* out);

}  // namespace corvane::cli
