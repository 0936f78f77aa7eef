/*
 * Looks up the first word of the queue in the entry list, takes it off and runs that entry's
 * handler with the rest; the handler's result becomes Run's own. Entries must be appended before
 * Run, and they are searched and printed in that order.
 */
#include "cli/command_line_base.h"

#include <algorithm>

#include "cli/help_markup.h"

namespace corvane::cli {

int CCommandLineBase::Run(ArgumentQueue& queue) {
  if (queue.empty()) return PrintUsage();
  const Entry* entry = FindCommand(queue.front());
  if (entry == nullptr) {
    std::fprintf(out_, "ERROR: Unknown command %s\n", queue.front().c_str());
    return 1;
  }
  // Popped only after the lookup, since the error message still needs the word.
  queue.pop_front();
  return entry->handler(queue);
}

const CCommandLineBase::Entry* CCommandLineBase::FindCommand(const std::string& word) const {
  for (const Entry& entry : entries_)
    if (entry.name == word) return &entry;
  // A second pass, so an early entry's alias cannot hide a later entry's name.
  for (const Entry& entry : entries_)
    if (!entry.alias.empty() && entry.alias == word) return &entry;
  return nullptr;
}

void CCommandLineBase::PrintCommandList() {
  size_t width = 0;
  for (const Entry& entry : entries_) width = std::max(width, entry.name.size());
  for (const Entry& entry : entries_)
    std::fprintf(out_, "    %-*s  %s\n", static_cast<int>(width), entry.name.c_str(),
                 entry.description.c_str());
}

int CCommandLineBase::PrintUsage() {
  std::fprintf(out_, "Available commands:\n");
  PrintCommandList();
  std::fprintf(out_, "\n");
  return 0;
}

int CCommandLineBase::PrintHelpEntry(const Entry& entry) {
  if (!entry.alias.empty())
    std::fprintf(out_, "%s (%s): %s.\n", entry.name.c_str(), entry.alias.c_str(),
                 entry.description.c_str());
  else
    std::fprintf(out_, "%s: %s.\n", entry.name.c_str(), entry.description.c_str());
  std::fprintf(out_, "Usage: %s\n", entry.usage.c_str());
  std::fprintf(out_, "%s\n", IndentLines(StripHelpMarkup(entry.help), 4).c_str());
  return 0;
}

}  // namespace corvane::cli
