#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <string>

namespace corvane::cli {

// The arguments after the program name; the command word is taken off the
// front before a handler sees them.
using ArgumentQueue = std::deque<std::string>;

// A list of named commands, looked up by name, then by alias, and run with the
// arguments after the command word. Everything goes to one output stream.
class CCommandLineBase {
 public:
  using Handler = std::function<int(ArgumentQueue&)>;

  struct Entry {
    std::string name;
    std::string alias;  // empty when the command has none
    std::string description;
    std::string usage;
    std::string help;  // in help markup; may be empty
    Handler handler;
  };

  explicit CCommandLineBase(std::FILE* out = stdout) : out_(out) {}
  virtual ~CCommandLineBase() = default;
  CCommandLineBase(const CCommandLineBase&) = delete;
  CCommandLineBase& operator=(const CCommandLineBase&) = delete;

  // The usage for an empty queue (its result), 1 for a word that names no
  // command, else the handler's result.
  int Run(ArgumentQueue& queue);
  // Exact name first, then exact alias; an empty alias never matches.
  const Entry* FindCommand(const std::string& word) const;

  virtual int PrintUsage();
  virtual void InitCommands() {}

  int PrintHelpEntry(const Entry& entry);

  const std::list<Entry>& Entries() const { return entries_; }

 protected:
  void Append(Entry entry) { entries_.push_back(std::move(entry)); }
  // One "    name  description" line per entry, descriptions aligned.
  void PrintCommandList();
  std::FILE* Out() const { return out_; }

 private:
  std::list<Entry> entries_;
  std::FILE* out_;
};

}  // namespace corvane::cli
