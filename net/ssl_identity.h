#pragma once

#include <string>

namespace corvane::SSL {

// True when the identity (certificate, chain ending in the built-in
// authority, and with `key` its private key) may be used: the chain verifies
// against the built-in authority alone, the key belongs to the first
// certificate, and every certificate is within its validity period now.
bool ValidateIdentity(const std::string& identity, bool key);

// Validity period of the text's first certificate, in seconds since 1970 UTC.
bool GetIdentityBeginEndTime(const std::string& identity, long& begin, long& end);
// End of validity of the first certificate; 0 when none can be read.
long GetIdentityExpiration(const std::string& identity);

// An RSA key of `bits` and a SHA-256 signed request whose subject holds
// "description" and "emailAddress", both as PEM (the key unencrypted PKCS#8).
// Always 0: success shows as both outputs non-empty.
int GenerateCSR(int bits, const std::string& description, const std::string& email,
                std::string& request, std::string& key);

// The first subject entry `name` (a library short or long name, such as
// "description") of the text's first certificate.
bool GetCertificateNameEntry(const std::string& certificate, const std::string& name,
                             std::string& value);

// ASN.1 time types, as the library numbers them.
constexpr int kUtcTime = 23;
constexpr int kGeneralizedTime = 24;
// Converts a certificate time read positionally: UTCTime YYMMDDhhmmss (years
// 70-99 are 19xx, 00-69 20xx), GeneralizedTime YYYYMMDDhhmmss, other types
// MMDDhhmmss in 1900; whatever follows the seconds is ignored. False when the
// digits are missing or out of range.
bool ConvertCertificateTime(const std::string& text, int type, long& seconds);

}  // namespace corvane::SSL
