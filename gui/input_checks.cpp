/*
 * Judges typed text byte by byte and gives a yes or no, or a code that PasswordErrorText turns
 * into a message. The functions share no changing state; one constant serves both the password
 * length check and the number in its message.
 */
#include "gui/input_checks.h"

#include <algorithm>

#include "gui/ui_text.h"

namespace {

constexpr size_t kMinimumPassword = 4;

// Explicit ranges, so the bytes of non-ASCII UTF-8 characters fail whatever the locale.
bool AsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool AllAlphanumeric(const std::string& text) {
  return std::all_of(text.begin(), text.end(), AsciiAlphanumeric);
}

}  // namespace

bool IsValidEmail(const std::string& text) {
  if (text.empty()) return false;
  const size_t at = text.find('@');
  if (at == std::string::npos || at == 0) return false;
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos || dot < at) return false;
  if (text.size() - dot - 1 < 2) return false;
  return text.find(' ') == std::string::npos;
}

bool IsValidToken(const std::string& text, bool strict) {
  if (!strict) return AllAlphanumeric(text);
  return (text.size() == 32 || text.size() == 40) && AllAlphanumeric(text);
}

int CheckPassword(const std::string& text) {
  if (text.empty()) return kPasswordEmpty;
  // Tested before the length, so "a b" is reported for its blank, not as too short.
  if (text.find(' ') != std::string::npos) return kPasswordHasBlank;
  if (text.size() < kMinimumPassword) return kPasswordTooShort;
  return kPasswordOk;
}

std::string PasswordErrorText(int code) {
  if (code == kPasswordHasBlank) return UiTextUtf8(IDS_ERROR_PASSWORD_SPACE_CHAR);
  if (code != kPasswordTooShort) return {};
  const std::string text = UiTextUtf8(IDS_ERROR_PASSWORD_TOO_SHORT);
  const std::string placeholder = "{num}";
  const size_t at = text.find(placeholder);
  if (at == std::string::npos) return text;
  return text.substr(0, at) + std::to_string(kMinimumPassword) +
         text.substr(at + placeholder.size());
}
