#pragma once

#include <istream>
#include <ostream>

namespace base64 {

// Standard alphabet with '=' fill. With lineLength > 0, "\r\n" follows every
// lineLength / 4 groups and the last, shorter line.
void encode(std::istream& in, std::ostream& out, int lineLength);
// Skips every character outside the alphabet ('=' and line breaks included).
void decode(std::istream& in, std::ostream& out);

}  // namespace base64
