#pragma once

#include <string>

#include <QString>

// The keys of the text catalogue (ui_text_table.h); a key's value is its
// entry's number.
enum UiTextKey : int {
#define CV_UI_TEXT(number, key, text) key = number,
#include "gui/ui_text_table.h"
#undef CV_UI_TEXT
};

// An entry's text passed through the application's translation call (context
// "QCoreApplication"). No translation is installed, so the English text comes
// back, placeholders unreplaced. A number outside the catalogue gives an
// empty text.
QString UiText(int entry);
// The same text as UTF-8.
std::string UiTextUtf8(int entry);

// True when `text` is one of the catalogue's own texts written as markup
// (its links): only those are shown as rich text. Any other text, a name or
// word from the server or another account above all, is shown as it reads.
bool IsCatalogueMarkup(const std::string& text);

// The text with the first "{name}"-style placeholder replaced by the value
// (every one of them when `all` is set).
std::string FillPlaceholder(std::string text, const std::string& placeholder,
                            const std::string& value, bool all = false);
