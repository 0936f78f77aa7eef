/*
 * Sorts a command's words into options and positional arguments against a table of option names.
 * Parse walks the words once; for an option word, MatchOption finds the row and leaves the full
 * name and any attached value in members, with pending_ telling Parse whether the next word is the
 * value. SetOption then stores the pair.
 */
#include "cli/option_parser.h"

#include <algorithm>
#include <string_view>

namespace corvane::cli {

namespace {

// Words with a single dash, such as "-5", are not options and so can serve as values or positional
// arguments.
bool IsOptionWord(const std::string& argument) { return argument.compare(0, 2, "--") == 0; }

}  // namespace

OptionParser::OptionParser(const OptionSpec* table, std::FILE* out) : table_(table), out_(out) {
  if (table_ == nullptr) return;
  // Without an end row among the first kMaxRows entries, rows_ stays 0 and every option is
  // reported as unknown.
  for (size_t i = 0; i < kMaxRows; ++i) {
    if (table_[i].name == nullptr) {
      rows_ = i;
      return;
    }
  }
}

bool OptionParser::Parse(const std::deque<std::string>& queue) {
  options.clear();
  arguments.clear();
  pending_ = false;
  name_.clear();
  value_.clear();
  for (const std::string& argument : queue) {
    if (pending_) {
      // A separate value may not begin with "--"; such a value has to be attached, as in
      // "--name=--x".
      if (IsOptionWord(argument)) {
        std::fprintf(out_, "ERROR: option %s is expecting value\n", name_.c_str());
        return false;
      }
      SetOption(name_, argument);
      pending_ = false;
    } else if (!IsOptionWord(argument)) {
      arguments.push_back(argument);
    } else {
      if (!MatchOption(argument)) return false;
      if (!pending_) SetOption(name_, value_);
    }
  }
  if (pending_) {
    std::fprintf(out_,
                 "ERROR: last option %s expected value but command line is suddenly "
                 "terminated.\n",
                 name_.c_str());
    return false;
  }
  return true;
}

bool OptionParser::MatchOption(const std::string& argument) {
  // Parse calls this only when no value is awaited, so the test matters for direct calls.
  if (pending_) {
    std::fprintf(out_,
                 "ERROR: internal error: option %s expected value, but next option is parsed.\n",
                 name_.c_str());
    return false;
  }
  const size_t equals = argument.find('=');
  const bool attached = equals != std::string::npos;
  // There must be something between the dashes and the "=": in "--=x" it is at index 2 and is
  // refused, in "--a=x" at index 3.
  if (attached && equals <= 2) {
    std::fprintf(out_, "ERROR: wrong option: %s\n", argument.c_str());
    return false;
  }
  const std::string key = attached ? argument.substr(0, equals) : argument;

  std::vector<const OptionSpec*> matches;
  for (size_t i = 0; i < rows_; ++i) {
    // With rows "--online" and "--offline", "--on" finds the first, while "--o" fits both and is
    // refused below.
    if (std::string_view(table_[i].name).starts_with(key)) matches.push_back(&table_[i]);
  }
  if (matches.empty()) {
    std::fprintf(out_, "ERROR: unknown option: %s\n", argument.c_str());
    return false;
  }
  if (matches.size() > 1) {
    std::string names;
    for (const OptionSpec* row : matches) {
      if (!names.empty()) names += ", ";
      names += row->name;
    }
    std::fprintf(out_, "ERROR: multiple matches to option %s (%s)\n", argument.c_str(),
                 names.c_str());
    return false;
  }
  const OptionSpec& row = *matches.front();
  name_ = row.name;
  value_.clear();
  if (row.takes_value) {
    if (attached) {
      // The split is at the first "=", so "--a=b=c" gives "b=c", and "--a=" gives an empty value
      // without waiting for the next word.
      value_ = argument.substr(equals + 1);
      pending_ = false;
    } else {
      pending_ = true;
    }
  } else if (attached) {
    std::fprintf(out_, "ERROR: option %s should not have value, but got: %s\n", name_.c_str(),
                 argument.c_str());
    return false;
  } else {
    pending_ = false;
  }
  return true;
}

void OptionParser::SetOption(const std::string& name, const std::string& value) {
  auto found = std::find_if(options.begin(), options.end(),
                            [&](const auto& option) { return option.first == name; });
  if (found != options.end()) options.erase(found);
  options.emplace_back(name, value);
}

}  // namespace corvane::cli
