#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace corvane::cli {

// One row of an option table; a row whose name is null ends the table.
struct OptionSpec {
  const char* name;  // with its leading "--"
  bool takes_value;
};

// Splits a command's arguments into options (matched by any unique prefix,
// the value after "=" or in the next argument) and positional arguments.
// Errors are printed to `out` as one "ERROR: " line.
class OptionParser {
 public:
  // Tables longer than this (end row included) count as empty.
  static constexpr size_t kMaxRows = 100;

  explicit OptionParser(const OptionSpec* table, std::FILE* out = stdout);

  // Starts from empty results; false after printing the first error.
  bool Parse(const std::deque<std::string>& queue);
  bool MatchOption(const std::string& argument);
  // The last occurrence of an option wins, at the place of that occurrence.
  void SetOption(const std::string& name, const std::string& value);

  size_t RowCount() const { return rows_; }

  // (full option name, value) in the order of their last occurrence.
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> arguments;

 private:
  const OptionSpec* table_;
  size_t rows_ = 0;
  std::FILE* out_;
  // Parse state: the current option and whether it still waits for its value.
  bool pending_ = false;
  std::string name_;
  std::string value_;
};

}  // namespace corvane::cli
