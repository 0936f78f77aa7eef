/*
 * Runs the checks for e-mail addresses, tokens and passwords over tables of accepted and refused
 * texts. The functions depend only on their arguments, so the rows are independent, and a failure
 * prints the text that caused it. Most refused rows break a single rule, which shows which rule
 * failed.
 */
#include "gui/input_checks.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(InputChecks, IsValidEmail) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"user@example.com", true},
      {"a@b.cd", true},
      {"first.last@mail.example.org", true},
      {"a@b@c.de", true},           // the rules hold for the first "@"
      {"", false},
      {"@example.com", false},      // "@" first
      {"user.example.com", false},  // no "@"
      {"user@example", false},      // no "." after the "@"
      {"first.last@localhost", false},  // the last "." lies before the "@"
      {"user@example.c", false},    // one character after the last "."
      {"user@example.", false},
      {"us er@example.com", false},
      {"user@example.com ", false},
      {" user@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidEmail(c.text), c.valid) << '"' << c.text << '"';
}

// Strict accepts exactly 32 or 40 letters and digits; otherwise any length passes, even none, but
// blanks and signs are still refused. The non-ASCII row is 30 letters plus two bytes, 32 in all,
// so its length fits and only the check of the characters can refuse it.
TEST(InputChecks, IsValidToken) {
  const std::string t32(32, 'a');
  // Mixes capitals and digits, while the 32-character token has small letters only.
  const std::string t40 = std::string(20, 'Z') + std::string(20, '7');
  const struct {
    std::string text;
    bool strict;
    bool valid;
  } cases[] = {
      {t32, true, true},
      {t40, true, true},
      {"", true, false},
      {std::string(31, 'a'), true, false},
      {std::string(33, 'a'), true, false},
      {std::string(39, 'a'), true, false},
      {std::string(31, 'a') + "-", true, false},
      {std::string(31, 'a') + " ", true, false},
      {std::string(30, 'a') + "\xc3\xa9", true, false},  // a non-ASCII letter, two bytes
      {"", false, true},
      {"abc123", false, true},
      {std::string(100, 'x'), false, true},
      {"abc 123", false, false},
      {"abc_123", false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsValidToken(c.text, c.strict), c.valid)
        << '"' << c.text << "\" strict " << c.strict;
}

// The checks have an order: empty first, then blanks, then length. A single blank is therefore
// reported as a blank, though it is also too short.
TEST(InputChecks, CheckPasswordAndItsMessages) {
  const struct {
    const char* text;
    int code;
  } cases[] = {
      {"", kPasswordEmpty},      {" ", kPasswordHasBlank}, {"abc", kPasswordTooShort},
      {"abc ", kPasswordHasBlank},  // a blank wins over the length
      {"abcd", kPasswordOk},     {"pass word", kPasswordHasBlank},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckPassword(c.text), c.code) << '"' << c.text << '"';

  EXPECT_EQ(PasswordErrorText(kPasswordHasBlank), "Space character is not allowed in password.");
  EXPECT_EQ(PasswordErrorText(kPasswordTooShort), "Password should be at least 4 characters long.");
  // An empty password has a code of its own but no message, so its text alone can't be told from
  // that of a good password; callers need the code.
  EXPECT_EQ(PasswordErrorText(kPasswordEmpty), "");
  EXPECT_EQ(PasswordErrorText(kPasswordOk), "");
  // A code outside the known ones gives an empty text as well.
  EXPECT_EQ(PasswordErrorText(42), "");
}

}  // namespace
