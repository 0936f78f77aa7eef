#pragma once

#include <string>
#include <vector>

namespace corvane::Core::Tools::Md5 {

// MD5 of the bytes; `digest` becomes the 16 digest bytes. False (digest
// untouched) when the hash functions fail.
bool Digest(const std::string& data, std::vector<unsigned char>& digest);
// 32 lower-case hexadecimal digits; empty on failure.
std::string HexDigest(const std::string& data);

}  // namespace corvane::Core::Tools::Md5
