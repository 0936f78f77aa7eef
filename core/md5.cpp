/*
 * Hashes through OpenSSL's EVP interface into a local buffer, so the caller's vector changes only
 * after success; the text form is built from that binary digest.
 */
#include "core/md5.h"

#include <openssl/evp.h>

namespace corvane::Core::Tools::Md5 {

bool Digest(const std::string& data, std::vector<unsigned char>& digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, EVP_md5(), nullptr) != 1 ||
      length != 16)
    return false;
  digest.assign(out, out + length);
  return true;
}

std::string HexDigest(const std::string& data) {
  std::vector<unsigned char> digest;
  if (!Digest(data, digest)) return {};
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (unsigned char byte : digest) {
    // The high half of the byte comes first: 0x4F gives "4", then "f".
    text += hex[byte >> 4];
    text += hex[byte & 0x0F];
  }
  return text;
}

}  // namespace corvane::Core::Tools::Md5
