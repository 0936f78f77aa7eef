/*
 * Expands the table's rows into a constant array, checks their order at compile time and finds
 * entries by binary search. On top of that lookup it returns an entry's text, recognises the
 * catalogue's own markup and fills placeholders.
 */
#include "gui/ui_text.h"

#include <algorithm>
#include <iterator>

#include <QCoreApplication>
#include <QTextDocument>

namespace {

struct Entry {
  int number;
  const char* text;
};

constexpr Entry kCatalogue[] = {
#define CV_UI_TEXT(number, key, text) {number, text},
#include "gui/ui_text_table.h"
#undef CV_UI_TEXT
};

// The comparison is strict, so duplicate numbers fail as well; Find relies on this order.
constexpr bool InNumberOrder() {
  for (size_t i = 1; i < std::size(kCatalogue); ++i)
    if (kCatalogue[i - 1].number >= kCatalogue[i].number) return false;
  return true;
}
static_assert(InNumberOrder(), "catalogue rows must be in ascending number order");

const char* Find(int entry) {
  const auto* end = std::end(kCatalogue);
  const auto* found = std::lower_bound(std::begin(kCatalogue), end, entry,
                                       [](const Entry& e, int n) { return e.number < n; });
  // The search stops at the first row not below the number: 3 lands on row 5, so equality must be
  // checked too.
  return found != end && found->number == entry ? found->text : nullptr;
}

}  // namespace

QString UiText(int entry) {
  const char* text = Find(entry);
  return text != nullptr ? QCoreApplication::tr(text) : QString();
}

std::string UiTextUtf8(int entry) { return UiText(entry).toStdString(); }

bool IsCatalogueMarkup(const std::string& text) {
  if (text.find_first_of("<&") == std::string::npos) return false;
  for (const Entry& entry : kCatalogue) {
    const QString own = UiText(entry.number);
    if (Qt::mightBeRichText(own) && own.toStdString() == text) return true;
  }
  return false;
}

std::string FillPlaceholder(std::string text, const std::string& placeholder,
                            const std::string& value, bool all) {
  if (placeholder.empty()) return text;
  // The search resumes behind the inserted value, so a value that itself contains the placeholder
  // is not expanded again.
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
    if (!all) break;
  }
  return text;
}
