/*
 * Converts between bytes and one-line Base64 with OpenSSL, writing the output argument only on
 * success.
 */
#include "core/base64.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace corvane::Core::Tools::Base64 {

namespace {
struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
}  // namespace

bool Encode(const std::vector<unsigned char>& data, std::string& text) {
  // Half of INT_MAX keeps the input length and the result, a third longer, within int.
  if (data.empty() || data.size() > INT_MAX / 2) return false;
  // Four characters for every three bytes begun, plus the zero that EVP_EncodeBlock appends: 5
  // bytes need 8 + 1, and the resize below drops the zero.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  text.swap(out);
  return true;
}

bool Decode(const std::string& text, std::vector<unsigned char>& data) {
  if (text.empty() || text.size() > INT_MAX) return false;
  BioPtr b64(BIO_new(BIO_f_base64()));
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!b64 || !mem) {
    BIO_free(mem);
    return false;
  }
  BIO_set_flags(b64.get(), BIO_FLAGS_BASE64_NO_NL);
  // From here on freeing `b64` frees `mem` too; before this point `mem` must be freed by itself.
  BIO_push(b64.get(), mem);
  // Not cut to `n` afterwards: "AQID" gives 1, 2, 3, 0.
  std::vector<unsigned char> out(text.size(), 0);
  const int n = BIO_read(b64.get(), out.data(), static_cast<int>(out.size()));
  if (n <= 0) return false;
  data.swap(out);
  return true;
}

}  // namespace corvane::Core::Tools::Base64
