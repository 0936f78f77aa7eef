#pragma once

// The certificate request and private key that the pre-login stage keeps for
// each local user until a signed certificate for it arrives. Every waiting
// client of one user is sent the same request; other users get their own, so
// no user can take over another's key.

#include <string>

namespace corvane::Control {

class PreloginKeys {
 public:
  // The user's kept request, made first (a 2048-bit RSA key, the hardware id
  // as "description", "_" as "emailAddress") when none is kept. Empty when
  // the key could not be made.
  static std::string Request(const std::string& user, const std::string& hid);
  // The key of the user's kept request; empty when none is kept.
  static std::string Key(const std::string& user);
  // Forgets the user's pair once a certificate for `key` was stored.
  static void Consume(const std::string& user, const std::string& key);
};

}  // namespace corvane::Control
