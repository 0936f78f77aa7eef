#pragma once

#include <string>
#include <vector>

namespace corvane::Core::Tools::Base64 {

// Standard Base64 on one line. Empty input: false, text unchanged.
bool Encode(const std::vector<unsigned char>& data, std::string& text);

// Decodes one-line Base64. False (data unchanged) when nothing decodes.
// Otherwise `data` holds the decoded bytes followed by zero bytes up to the
// text's length: keys derived from it by peers rely on that exact size.
bool Decode(const std::string& text, std::vector<unsigned char>& data);

}  // namespace corvane::Core::Tools::Base64
