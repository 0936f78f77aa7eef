/*
 * Text conversions for framing lengths, integers, name=value lists, whitespace splitting and log
 * level names. The list functions form a pair: append escapes a value through escape, and
 * parseNameValues undoes that through split_and_unescape before getFieldByName searches the
 * result. The functions keep no state of their own, but the integer and length parsers change
 * errno.
 */
#include "usb/engine/core/text_helpers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quenmark {
namespace {

constexpr const char* kLogLevels[] = {"emergency", "alert", "critical", "error",
                                      "warning",   "notice", "info",    "debug"};

// The cast matters: isspace is undefined for a negative char, which bytes above 127 are where char
// is signed.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Room for maxsplit pieces plus the remainder, capped at 12 so that a huge limit neither reserves
// much memory nor overflows in the addition.
size_t reserveFor(long maxsplit) {
  if (maxsplit < 0 || maxsplit >= 11) return 12;
  return static_cast<size_t>(maxsplit) + 1;
}

// Moves the strings into a vector built for their exact number, leaving the spare reserve behind;
// parts holds only moved-from strings afterwards.
std::vector<std::string> fitted(std::vector<std::string>& parts) {
  return std::vector<std::string>(std::make_move_iterator(parts.begin()),
                                  std::make_move_iterator(parts.end()));
}

}  // namespace

// The limit is what three hex digits can hold: 26 becomes "01A" and 4095 becomes "FFF".
int encodeMsgLength(std::string& output, unsigned length) {
  output.clear();
  if (length > 4095) return E2BIG;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03X", length);
  output = digits;
  return 0;
}

int decodeMsgLength(const char* prefix, unsigned size) {
  if (!prefix || size != 3 || std::memchr(prefix, 0, 3)) {
    errno = EINVAL;
    return -1;
  }
  // The prefix need not be terminated, so it is copied into a terminated array first. The call
  // below picks this namespace's strtol, which insists that all the text is consumed; a sign still
  // parses, hence the check for negative values.
  char text[4] = {prefix[0], prefix[1], prefix[2], 0};
  long value = 0;
  if (!strtol(value, text, 16) || value < 0 || value > 4095) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(value);
}

bool strtol(long& output, const char* text, int base) {
  if (!text || !*text) return false;
  // std::strtol reports overflow only through errno and does not reset it on success, so a stale
  // value would look like a failure.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, base);
  if (errno != 0 || end == text || *end != 0) return false;
  output = value;
  return true;
}

bool strtol(long& output, const std::string& text, int base) {
  if (text.empty()) return false;
  // An embedded NUL would end the C string early and hide trailing garbage.
  if (text.find('\0') != std::string::npos) return false;
  return strtol(output, text.c_str(), base);
}

std::string get_writeable_rootfs() { return std::string(); }

// With "," as the set, a,b\c becomes a\,b\\c. The first loop pairs up every backslash, and each
// later pass copies pairs whole, so a character listed twice, or a backslash in the set, adds no
// second escape.
std::string escape(const std::string& text, const char* characters) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == '\\') result += '\\';
    result += c;
  }
  if (!characters) return result;
  for (const char* special = characters; *special; ++special) {
    std::string next;
    next.reserve(result.size());
    // Walk the escaped text pairwise so existing escapes stay intact.
    for (size_t i = 0; i < result.size(); ++i) {
      if (result[i] == '\\' && i + 1 < result.size()) {
        next += result[i];
        next += result[++i];
        continue;
      }
      if (result[i] == *special) next += '\\';
      next += result[i];
    }
    result.swap(next);
  }
  return result;
}

// The text a,b\,c gives "a" and "b,c". Empty text gives no tokens at all, while a lone separator
// gives two empty ones.
bool split_and_unescape(std::vector<std::string>& output, const std::string& text,
                        char separator) {
  output.clear();
  if (text.empty()) return true;
  std::string token;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) {
        // Tokens found before the error are discarded too, so a caller never sees a partial list.
        output.clear();
        return false;
      }
      token += text[++i];
    } else if (c == separator) {
      output.push_back(std::move(token));
      token.clear();
    } else {
      token += c;
    }
  }
  output.push_back(std::move(token));
  return true;
}

// The value needs no escape for '=', because parseNameValues cuts at the first one; the name is
// written as given.
void append(std::string& text, const std::string& name, const std::string& value) {
  if (!text.empty()) text += ',';
  text += name;
  if (!value.empty()) {
    text += '=';
    text += escape(value, ",");
  }
}

// The text a=1,b,c=x\,y=z gives (a, 1), (b, empty) and (c, "x,y=z"). Escapes are resolved before
// the search for '='. Returns false with an empty output when the splitting fails.
bool parseNameValues(NameValues& output, const std::string& text) {
  output.clear();
  std::vector<std::string> tokens;
  if (!split_and_unescape(tokens, text, ',')) return false;
  output.reserve(tokens.size());
  for (const std::string& token : tokens) {
    const size_t equals = token.find('=');
    if (equals == std::string::npos)
      output.emplace_back(token, std::string());
    else
      output.emplace_back(token.substr(0, equals), token.substr(equals + 1));
  }
  return true;
}

// The first match wins when a name occurs twice. A null value pointer just tests for presence, and
// nothing is written when the name is absent.
bool getFieldByName(const NameValues& list, const std::string& name, std::string* value) {
  for (const auto& [key, field] : list) {
    if (key == name) {
      if (value) *value = field;
      return true;
    }
  }
  return false;
}

// The default stands in only for an absent name; a name present with an empty value returns the
// empty string.
std::string getFieldByName(const NameValues& list, const std::string& name,
                           const std::string& defaultValue) {
  std::string value;
  return getFieldByName(list, name, &value) ? value : defaultValue;
}

std::vector<std::string> split(const std::string& text, long maxsplit) {
  std::vector<std::string> parts;
  parts.reserve(reserveFor(maxsplit));
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && isBlank(text[i])) ++i;
    if (i == n) break;
    // The limit is tested after blanks are skipped, so the remainder starts at a word but keeps
    // its inner and trailing blanks: "a b c" with 1 gives "a" and "b c".
    if (maxsplit >= 0 && parts.size() == static_cast<size_t>(maxsplit)) {
      parts.push_back(text.substr(i));
      break;
    }
    const size_t start = i;
    while (i < n && !isBlank(text[i])) ++i;
    parts.push_back(text.substr(start, i - start));
  }
  return fitted(parts);
}

// Mirror image of split: "a b c" with 1 gives "a b" and "c", and the remainder keeps its leading
// blanks.
std::vector<std::string> rsplit(const std::string& text, long maxsplit) {
  std::vector<std::string> parts;
  parts.reserve(reserveFor(maxsplit));
  size_t end = text.size();
  while (true) {
    while (end > 0 && isBlank(text[end - 1])) --end;
    if (end == 0) break;
    if (maxsplit >= 0 && parts.size() == static_cast<size_t>(maxsplit)) {
      parts.push_back(text.substr(0, end));
      break;
    }
    size_t start = end;
    while (start > 0 && !isBlank(text[start - 1])) --start;
    parts.push_back(text.substr(start, end - start));
    end = start;
  }
  // Pieces were collected from the right, so they are turned back into text order.
  std::reverse(parts.begin(), parts.end());
  return fitted(parts);
}

const char* getLoglevelStr(int level) {
  if (level < 0 || level > 7) return nullptr;
  return kLogLevels[level];
}

// The match is exact and case-sensitive; an unknown name gives -1.
int getLoglevelValue(const std::string& name) {
  for (int level = 0; level < 8; ++level)
    if (name == kLogLevels[level]) return level;
  return -1;
}

}  // namespace quenmark
