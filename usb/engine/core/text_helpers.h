#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quenmark {

using NameValues = std::vector<std::pair<std::string, std::string>>;

// Three upper-case hex digits framing messages to and from the engine
// service: 0 or E2BIG (length above 4095, output left empty).
int encodeMsgLength(std::string& output, unsigned length);
// The length 0..4095 of a three-byte prefix, or -1 with errno EINVAL.
int decodeMsgLength(const char* prefix, unsigned size);

// Whole-string integer conversion: false (output untouched) on a null or
// empty text, overflow, or anything left after the number.
bool strtol(long& output, const char* text, int base);
bool strtol(long& output, const std::string& text, int base);

// Paths that need a writable file system are built on this prefix.
std::string get_writeable_rootfs();

// Doubles every backslash, then puts a backslash before each character of
// `characters` (null: none).
std::string escape(const std::string& text, const char* characters);
// Splits at unescaped separators, keeping empty tokens; a trailing lone
// backslash is an error (false, output empty).
bool split_and_unescape(std::vector<std::string>& output, const std::string& text,
                        char separator);

// Adds "name=value" (value escaped with ",") or the bare name for an empty value.
void append(std::string& text, const std::string& name, const std::string& value);
bool parseNameValues(NameValues& output, const std::string& text);
bool getFieldByName(const NameValues& list, const std::string& name, std::string* value);
std::string getFieldByName(const NameValues& list, const std::string& name,
                           const std::string& defaultValue);

// Whitespace splitting from the left or the right; a negative maxsplit means
// no limit, and the unsplit remainder becomes the last (first) element.
std::vector<std::string> split(const std::string& text, long maxsplit);
std::vector<std::string> rsplit(const std::string& text, long maxsplit);

// Names of the syslog levels 0..7 ("emergency" .. "debug").
const char* getLoglevelStr(int level);
int getLoglevelValue(const std::string& name);

}  // namespace quenmark
