#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace corvane::SSL {

// Shared owner of a TLS context; empty when creation failed. Connections made
// from it keep it alive through the library's own reference counting.
using Context = std::shared_ptr<SSL_CTX>;

// Library set-up and release, once per process on the starting thread.
// Initialize also ignores SIGPIPE unless a handler is set, so that a write to
// a vanished peer fails instead of ending the process.
void Initialize();
void Cleanup();

// Exactly one of `identity` and `host` must be given.
// Identity: a node-identity context (certificate, chain and key from the PEM
// identity); peers must chain to the built-in authority.
// Host: a host-verifying context for a server named `host`, trusting the
// built-in authority and the optional root bundle "cacert.pem" in the system
// data directory.
// With `verify` the peer must present a certificate that verifies.
Context CreateContext(const std::string& identity, const std::string& host, bool verify);

// The anonymous context of the local control link: no certificates, TLS 1.2
// at most, the suites of AnonymousSuites() in their order ("ADH-AES256-SHA"
// on the 2048-bit MODP group, then "AECDH-AES256-SHA" on the library's
// default groups). Both ends use it. Empty when it cannot be made, with the
// reason in `problem` when given (a library that offers none of the suites).
Context CreateContextDH(std::string* problem = nullptr);

// The suite list of the anonymous context, colon-separated; SetAnonymousSuites
// replaces it for the whole process (an empty text restores the default).
std::string AnonymousSuites();
void SetAnonymousSuites(const std::string& suites);

// The verify callback of every verifying context: 1 accept, 0 reject.
int VerifyCB(int verdict, X509_STORE_CTX* store);

// Adds the root bundle "cacert.pem" of the system data directory; false when
// it is missing or unreadable.
bool AddMozillaRootCAToContext(SSL_CTX* context);
// The system's own trust store is never consulted: adds nothing.
bool AddSystemRootCAToContext(SSL_CTX* context);

}  // namespace corvane::SSL
