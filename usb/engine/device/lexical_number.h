#pragma once

#include <string>

namespace quenmark {

// Whole-text decimal numbers as the engine service writes them: an optional
// sign, then at least one digit, nothing else, no blanks.

// An unsigned 16-bit value; a minus sign gives the value's 16-bit two's
// complement ("-1" is 65535). False above 65535.
bool lexicalUShort(const std::string& text, unsigned short& value);
// A value within the range of int.
bool lexicalInt(const std::string& text, int& value);

}  // namespace quenmark
