#include "net/ssl_certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>

namespace corvane::SSL {

namespace {

BIO* MemoryReader(const std::string& text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  return BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
}

}  // namespace

const std::string& BuiltInAuthority() {
  static const std::string text = corvane_ca_v3 ? corvane_ca_v3 : "";
  return text;
}

Certificates::Certificates(const std::string& pem) {
  BIO* bio = MemoryReader(pem);
  if (!bio) return;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (!first_)
      first_ = certificate;
    else
      rest_.push_back(certificate);
  }
  BIO_free(bio);
  // The reader ends every text with a "no start line" error; it is not a failure.
  ERR_clear_error();
}

Certificates::~Certificates() {
  for (X509* certificate : rest_) X509_free(certificate);
  X509_free(first_);
}

void CacheExtensions(X509* certificate) {
  ERR_set_mark();
  X509_check_purpose(certificate, -1, 0);
  ERR_pop_to_mark();
}

EVP_PKEY* ReadPrivateKey(const std::string& pem) {
  BIO* bio = MemoryReader(pem);
  if (!bio) return nullptr;
  // A null password callback data with an encrypted key must not prompt.
  static pem_password_cb* const no_prompt = [](char*, int, int, void*) { return 0; };
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, no_prompt, nullptr);
  BIO_free(bio);
  return key;
}

void ReleaseThreadErrorState() { ERR_clear_error(); }

}  // namespace corvane::SSL
