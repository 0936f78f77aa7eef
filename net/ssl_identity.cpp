/*
 * Checks, reads and creates PEM identities with OpenSSL. ValidateIdentity passes the built-in
 * authority and the identity to CheckIdentity, which stops at the first failed stage: parsing, key
 * match, chain end, signatures, then dates. Certificate times become seconds through TimeOf and
 * ConvertCertificateTime, for validation and for the validity getters alike. Failures are returned
 * as values and, in validation and request creation, logged from the library's error queue, so
 * that logging has to come before ReleaseThreadErrorState.
 */
#include "net/ssl_identity.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "core/logging.h"
#include "core/tools.h"
#include "net/ssl_certificates.h"

namespace corvane::SSL {

namespace {

// Copies the text out, because the pointer leads into the BIO's own buffer, which is gone after
// BIO_free.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 && data ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// The length test comes first, so a short text fails instead of being read past its end. With
// "240131", at 2 and count 2, value goes 0, 0, 1. After a failure value may hold a partial number.
bool Digits(const std::string& text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// The explicit length is used because ASN.1 string data need not end in a zero byte. On false,
// seconds keeps what the caller put there.
bool TimeOf(const ASN1_TIME* time, long& seconds) {
  if (!time) return false;
  const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         static_cast<size_t>(ASN1_STRING_length(time)));
  return ConvertCertificateTime(text, ASN1_STRING_type(time), seconds);
}

std::string TimeText(long seconds) {
  const time_t value = static_cast<time_t>(seconds);
  tm parts{};
  if (!gmtime_r(&value, &parts)) return "?";
  char text[64];
  if (std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &parts) == 0) return "?";
  return text;
}

// Peeks at the oldest queued error, usually the root cause, and leaves it queued.
void LogQueuedError() {
  char text[256];
  ERR_error_string_n(ERR_peek_error(), text, sizeof text);
  CV_LOGGER(0).Error("Failing due to error: %.255s", text);
}

// The checks of ValidateIdentity after the empty test; false with the reason logged.
bool CheckIdentity(const std::string& authority_text, const std::string& identity, bool key_flag) {
  Certificates authority(authority_text);
  Certificates chain(identity);
  if (!authority.Loaded() || !chain.Loaded()) {
    CV_LOGGER(0).Error("failed to load x509");
    return false;
  }
  // Borrowed from the certificate, so it must not be freed here.
  EVP_PKEY* authority_key = X509_get0_pubkey(authority.First());
  if (!authority_key) {
    CV_LOGGER(0).Error("failed to get public key");
    return false;
  }
  // Checks the authority's signature with its own key, so only a self-signed authority passes.
  if (X509_verify(authority.First(), authority_key) != 1) {
    CV_LOGGER(0).Error("failed to verify public key");
    return false;
  }
  if (key_flag) {
    EVP_PKEY* key = ReadPrivateKey(identity);
    if (!key) {
      CV_LOGGER(0).Error("failed to read private key");
      return false;
    }
    const bool matches = X509_check_private_key(chain.First(), key) == 1;
    // Freed before the result is tested, so both outcomes release it.
    EVP_PKEY_free(key);
    if (!matches) {
      CV_LOGGER(0).Error("failed to verify private key");
      return false;
    }
  }
  // The identity has to carry the authority itself as its last certificate. One that stops at an
  // intermediate is refused here, even if the store below could complete its path.
  if (X509_cmp(chain.Last(), authority.First()) != 0) {
    CV_LOGGER(0).Error("unexpected ca");
    return false;
  }
  // The built-in authority is the only anchor; nothing is tolerated.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_CTX* verifier = X509_STORE_CTX_new();
  // Holds borrowed pointers: these certificates only help to build the path, while trust comes
  // from the store alone.
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  bool verified = false;
  if (store && verifier && untrusted && X509_STORE_add_cert(store, authority.First()) == 1) {
    sk_X509_push(untrusted, chain.First());
    for (X509* certificate : chain.Rest()) sk_X509_push(untrusted, certificate);
    // The check-signature flag makes the library verify the root's self-signature too, which it
    // skips by default.
    if (X509_STORE_CTX_init(verifier, store, chain.First(), untrusted) == 1) {
      // Validity periods are checked below, for every certificate, with their own message.
      X509_STORE_CTX_set_flags(verifier,
                               X509_V_FLAG_CHECK_SS_SIGNATURE | X509_V_FLAG_NO_CHECK_TIME);
      verified = X509_verify_cert(verifier) == 1;
      if (!verified)
        CV_LOGGER(0).Error("failed to verify x509_store (%s)",
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(verifier)));
    }
  }
  sk_X509_free(untrusted);  // the certificates belong to `chain`
  // These run whether or not the set-up succeeded; the library's free functions accept null.
  X509_STORE_CTX_free(verifier);
  X509_STORE_free(store);
  if (!verified) return false;

  // Certificate times are in seconds, hence the division.
  const long now = static_cast<long>(Core::Tools::Time() / 1000);
  // The first reason found; a certificate not yet valid usually means this
  // machine's clock is behind, which "expired" would hide.
  const char* reason = nullptr;
  std::vector<X509*> all{chain.First()};
  all.insert(all.end(), chain.Rest().begin(), chain.Rest().end());
  for (X509* certificate : all) {
    long begin = 0, end = 0;
    const bool readable = TimeOf(X509_get0_notBefore(certificate), begin) &&
                          TimeOf(X509_get0_notAfter(certificate), end);
    CV_LOGGER(0).Info("Issue  date: %s", TimeText(begin).c_str());
    CV_LOGGER(0).Info("Expire date: %s", TimeText(end).c_str());
    // Placed after the logging, so the dates of every certificate are logged even once a reason is
    // known.
    if (reason) continue;
    // Tested first, since unreadable times leave zeros that would pass for an expired certificate.
    // The period includes begin but not end: with end 1000, now 999 passes and 1000 is expired.
    if (!readable)
      reason = "Certificate validity period is unreadable";
    else if (now < begin)
      reason = "Certificate is not yet valid";
    else if (now >= end)
      reason = "Certificate is expired";
  }
  if (reason) {
    CV_LOGGER(0).Error("Failing due to: %s", reason);
    return false;
  }
  return true;
}

}  // namespace

bool ConvertCertificateTime(const std::string& text, int type, long& seconds) {
  tm parts{};
  size_t at = 0;
  int year = 0;
  if (type == kUtcTime) {
    if (!Digits(text, 0, 2, year)) return false;
    year += year >= 70 ? 1900 : 2000;
    at = 2;
  } else if (type == kGeneralizedTime) {
    if (!Digits(text, 0, 4, year)) return false;
    at = 4;
  } else {
    // Lands before 1970, so the result is negative and an end date of such a type counts as long
    // past.
    year = 1900;
  }
  // Offsets count from the end of the year: the month of a UTCTime is at 2 and its seconds at 10,
  // those of a GeneralizedTime at 4 and 12.
  int month, day, hour, minute, second;
  if (!Digits(text, at, 2, month) || !Digits(text, at + 2, 2, day) ||
      !Digits(text, at + 4, 2, hour) || !Digits(text, at + 6, 2, minute) ||
      !Digits(text, at + 8, 2, second))
    return false;
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  // tm counts years from 1900 and months from 0, so January 2024 becomes 124 and 0.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC, whatever the local time zone. This is the only write to
  // seconds, so a failed call leaves it alone.
  seconds = static_cast<long>(timegm(&parts));
  return true;
}

bool ValidateIdentity(const std::string& identity, bool key) {
  const std::string authority = BuiltInAuthority();
  if (authority.empty() || identity.empty()) {
    CV_LOGGER(0).Error("Failing due to: Empty identity");
    return false;
  }
  const bool usable = CheckIdentity(authority, identity, key);
  // Has to precede the release below, or the reason could be lost. A failure found by comparison
  // alone, such as an expired date, may have queued nothing.
  if (!usable) LogQueuedError();
  ReleaseThreadErrorState();
  return usable;
}

bool GetIdentityBeginEndTime(const std::string& identity, long& begin, long& end) {
  Certificates certificates(identity);
  bool read = false;
  if (certificates.Loaded()) {
    long from = 0, to = 0;
    // Both times are read into locals first, so begin and end change together or not at all.
    if (TimeOf(X509_get0_notBefore(certificates.First()), from) &&
        TimeOf(X509_get0_notAfter(certificates.First()), to)) {
      begin = from;
      end = to;
      read = true;
    }
  }
  ReleaseThreadErrorState();
  return read;
}

long GetIdentityExpiration(const std::string& identity) {
  long begin = 0, end = 0;
  // An unreadable start date also gives 0, even when the end could be read.
  return GetIdentityBeginEndTime(identity, begin, end) ? end : 0;
}

int GenerateCSR(int bits, const std::string& description, const std::string& email,
                std::string& request, std::string& key) {
  request.clear();
  key.clear();
  X509_REQ* csr = X509_REQ_new();
  // A bits value of zero or less leaves the pair null, which ends in the failure branch below.
  EVP_PKEY* pair = bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits)) : nullptr;
  X509_NAME* subject = X509_NAME_new();
  // The -1 and 0 append each entry as a new one, keeping the order of the calls.
  const auto add = [subject](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(subject, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value.c_str()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  // The null tests come first because add uses subject. The request copies the name and takes its
  // own reference to the key, so all three objects are still freed below.
  if (csr && pair && subject && add("description", description) && add("emailAddress", email) &&
      X509_REQ_set_subject_name(csr, subject) == 1 && X509_REQ_set_pubkey(csr, pair) == 1 &&
      X509_REQ_sign(csr, pair, EVP_sha256()) > 0 && X509_REQ_verify(csr, pair) == 1) {
    BIO* request_out = BIO_new(BIO_s_mem());
    BIO* key_out = BIO_new(BIO_s_mem());
    if (request_out && key_out && PEM_write_bio_X509_REQ(request_out, csr) == 1 &&
        PEM_write_bio_PKCS8PrivateKey(key_out, pair, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
      request = BioText(request_out);
      key = BioText(key_out);
    }
    BIO_free(request_out);
    BIO_free(key_out);
  }
  // If only one text was produced, both are cleared, so a caller never sees a request without its
  // key.
  if (request.empty() || key.empty()) {
    request.clear();
    key.clear();
    char text[256];
    ERR_error_string_n(ERR_peek_error(), text, sizeof text);
    CV_LOGGER(0).Error("error: %.255s", text);
  }
  X509_NAME_free(subject);
  EVP_PKEY_free(pair);
  X509_REQ_free(csr);
  ReleaseThreadErrorState();
  return 0;
}

bool GetCertificateNameEntry(const std::string& certificate, const std::string& name,
                             std::string& value) {
  Certificates certificates(certificate);
  bool found = false;
  // An unknown name gives NID_undef and the lookup is skipped.
  const int nid = certificates.Loaded() ? OBJ_txt2nid(name.c_str()) : NID_undef;
  if (nid != NID_undef) {
    X509_NAME* subject = X509_get_subject_name(certificates.First());
    // Starting at -1 searches from the first entry. Index 0 is a valid hit, so only negative
    // values mean absent.
    const int index = subject ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
    X509_NAME_ENTRY* entry = index < 0 ? nullptr : X509_NAME_get_entry(subject, index);
    unsigned char* utf8 = nullptr;
    const int length = entry ? ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry)) : -1;
    // An entry that is present but empty has length 0 and counts as found. When nothing is found,
    // value stays unchanged.
    if (length >= 0 && utf8) {
      value.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
      found = true;
    }
    // The conversion allocated this buffer for the caller; freeing null is harmless.
    OPENSSL_free(utf8);
  }
  ReleaseThreadErrorState();
  return found;
}

}  // namespace corvane::SSL
