#pragma once

#include <string>

// Checks of what the user types before the GUI sends it anywhere. Texts are
// UTF-8; lengths and characters count in bytes.

// Not empty; an "@" that is not the first character; a "." after that first
// "@" with at least two characters after the last "."; no blank.
bool IsValidEmail(const std::string& text);

// Strict: exactly 32 or 40 ASCII letters and digits. Not strict: the empty
// text or ASCII letters and digits of any length (a token being typed).
bool IsValidToken(const std::string& text, bool strict);

// 0 usable, 1 holds a blank, 2 empty, 3 shorter than 4 characters.
enum PasswordCheck : int {
  kPasswordOk = 0,
  kPasswordHasBlank = 1,
  kPasswordEmpty = 2,
  kPasswordTooShort = 3,
};
int CheckPassword(const std::string& text);

// The message for a code of CheckPassword; empty for a code without one.
std::string PasswordErrorText(int code);
