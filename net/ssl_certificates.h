#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

// The built-in certification authority's certificate as PEM text: the only
// trust anchor of node certificates. Chosen at build time.
extern const char* corvane_ca_v3;

namespace corvane::SSL {

// One process-wide copy of corvane_ca_v3, made on first use.
const std::string& BuiltInAuthority();

// The certificates of one PEM text, in text order; blocks of other kinds
// (a private key) are skipped. Frees what it holds.
class Certificates {
 public:
  explicit Certificates(const std::string& pem);
  ~Certificates();
  Certificates(const Certificates&) = delete;
  Certificates& operator=(const Certificates&) = delete;

  bool Loaded() const { return first_ != nullptr; }
  X509* First() const { return first_; }
  // The certificates after the first.
  const std::vector<X509*>& Rest() const { return rest_; }
  X509* Last() const { return rest_.empty() ? first_ : rest_.back(); }

 private:
  X509* first_ = nullptr;
  std::vector<X509*> rest_;
};

// Decodes the certificate's extensions into the library's cache now, on the
// calling thread. The library fills that cache on a certificate's first use,
// under the certificate's lock, but other threads read it without that lock:
// a certificate that several threads' handshakes will use (one a context
// holds) has it filled before it is shared. Leaves the thread's queued errors
// as they were: extensions that cannot be decoded are refused where the
// certificate is used, as before.
void CacheExtensions(X509* certificate);

// The first private key of a PEM text, or none.
EVP_PKEY* ReadPrivateKey(const std::string& pem);

// Frees the calling thread's queued library errors; short-lived threads call
// it before they end.
void ReleaseThreadErrorState();

}  // namespace corvane::SSL
