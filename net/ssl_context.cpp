#include "net/ssl_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/logging.h"
#include "core/settings_paths.h"
#include "net/ssl_certificates.h"

namespace corvane::SSL {

namespace {

// Threads that end their TLS work while the process exits (hand-offs a
// bounded wait gave up on, exit() from another thread) must not find the
// library's state freed under them: the exit never cleans it up. Made at load,
// before any other call could register the clean-up.
[[maybe_unused]] const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// What both ends of the local control link offer, in order of preference.
constexpr const char* kAnonymousSuites = "ADH-AES256-SHA:AECDH-AES256-SHA";

std::mutex& SuitesMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty: kAnonymousSuites.
std::string& SuitesInEffect() {
  static std::string suites;
  return suites;
}

// The list whose refusal was last logged as an error: a client retries its
// link every second or so, and a library that lacks the suites lacks them
// every time.
std::string& RefusedSuites() {
  static std::string suites;
  return suites;
}

// True the first time `suites` is refused in a row.
bool FirstRefusal(const std::string& suites) {
  std::lock_guard<std::mutex> lock(SuitesMutex());
  if (RefusedSuites() == suites) return false;
  RefusedSuites() = suites;
  return true;
}

constexpr const char* kNoContext =
    "SSL_CTX_new failed (m/b you forgot to invoke SSL_library_init() in main)";

void FreeHostName(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) { OPENSSL_free(data); }

// The context slot that holds a host-verifying context's host name. The
// library frees the text with the context, so it outlives every connection.
int HostNameIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeHostName);
  return index;
}

Context Own(SSL_CTX* context) {
  return Context(context, [](SSL_CTX* c) { SSL_CTX_free(c); });
}

bool AddAuthority(SSL_CTX* context) {
  Certificates authority(BuiltInAuthority());
  if (!authority.Loaded()) {
    CV_LOGGER(0).Error("Failed to load CA certificate");
    return false;
  }
  CacheExtensions(authority.First());
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context), authority.First()) != 1) {
    CV_LOGGER(0).Error("X509_STORE_add_cert(CA) failed");
    return false;
  }
  return true;
}

bool AddIdentity(SSL_CTX* context, const std::string& identity) {
  Certificates chain(identity);
  EVP_PKEY* key = ReadPrivateKey(identity);
  if (!chain.Loaded() || !key) {
    CV_LOGGER(0).Error("Failed to load Identity");
    EVP_PKEY_free(key);
    return false;
  }
  CacheExtensions(chain.First());
  if (SSL_CTX_use_certificate(context, chain.First()) != 1) {
    CV_LOGGER(0).Error("SSL_CTX_use_certificate failed: %lu", ERR_peek_last_error());
    EVP_PKEY_free(key);
    return false;
  }
  SSL_CTX_clear_extra_chain_certs(context);
  ERR_clear_error();
  size_t added = 0;
  for (X509* certificate : chain.Rest()) {
    CacheExtensions(certificate);
    X509_up_ref(certificate);
    if (SSL_CTX_add_extra_chain_cert(context, certificate) != 1) {
      X509_free(certificate);
      CV_LOGGER(0).Error("SSL_CTX_add_extra_chain_cert failed");
      break;
    }
    ++added;
  }
  const unsigned long error = ERR_peek_last_error();
  if (error != 0 &&
      !(ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE)) {
    CV_LOGGER(0).Error("Failed adding certificates to chain: %lu", error);
    EVP_PKEY_free(key);
    return false;
  }
  if (added != chain.Rest().size()) {
    CV_LOGGER(0).Error("Not each certificate was added to chain");
    EVP_PKEY_free(key);
    return false;
  }
  // A key of another certificate would leave a context that cannot prove
  // anything (the library quietly drops the certificate): refuse it.
  if (X509_check_private_key(chain.First(), key) != 1 ||
      SSL_CTX_use_PrivateKey(context, key) != 1 || SSL_CTX_check_private_key(context) != 1) {
    CV_LOGGER(0).Error("SSL_CTX_use_PrivateKey failed: %lu", ERR_peek_last_error());
    EVP_PKEY_free(key);
    return false;
  }
  EVP_PKEY_free(key);
  return true;
}

}  // namespace

void Initialize() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  HostNameIndex();
  // The library writes to sockets with plain send(): a peer that has gone must
  // give a write error, not end the process. A handler someone set is kept.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
    ::signal(SIGPIPE, SIG_IGN);
}

// Nothing to release: the library's global state stays until the process is
// gone, since threads may still use it while the process exits.
void Cleanup() {}

Context CreateContext(const std::string& identity, const std::string& host, bool verify) {
  if (identity.empty() == host.empty()) {
    CV_LOGGER(0).Error("bad arguments");
    return {};
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (!raw) {
    CV_LOGGER(0).Error("%s", kNoContext);
    ReleaseThreadErrorState();
    return {};
  }
  Context context = Own(raw);
  const auto fail = [] {
    ReleaseThreadErrorState();
    return Context();
  };
  if (!AddAuthority(raw)) {
    CV_LOGGER(0).Error("Unable to add CA to SSL_CTX");
    return fail();
  }
  if (!host.empty() && !AddMozillaRootCAToContext(raw)) {
    CV_LOGGER(0).Warning("Unable to add Mozilla's root CAs to SSL_CTX");
    AddSystemRootCAToContext(raw);
  }
  ERR_clear_error();
  if (verify) SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, VerifyCB);
  if (!identity.empty() && !AddIdentity(raw, identity)) return fail();
  if (!host.empty()) {
    char* copy = OPENSSL_strdup(host.c_str());
    if (!copy || SSL_CTX_set_ex_data(raw, HostNameIndex(), copy) != 1) {
      OPENSSL_free(copy);
      CV_LOGGER(0).Error("failed to allocate memory to store hostname");
      return fail();
    }
  }
  ERR_clear_error();
  return context;
}

std::string AnonymousSuites() {
  std::lock_guard<std::mutex> lock(SuitesMutex());
  return SuitesInEffect().empty() ? kAnonymousSuites : SuitesInEffect();
}

void SetAnonymousSuites(const std::string& suites) {
  std::lock_guard<std::mutex> lock(SuitesMutex());
  SuitesInEffect() = suites;
}

Context CreateContextDH(std::string* problem) {
  const auto fail = [problem](const char* what, const std::string& why, bool error = true) {
    if (error)
      CV_LOGGER(0).Error("%s", what);
    else
      CV_LOGGER(0).Debug("%s", what);
    if (problem) *problem = why;
    ReleaseThreadErrorState();
    return Context();
  };
  // Parameters of the named 2048-bit MODP group for the finite-field suite;
  // the library makes a fresh key pair on them for every handshake. The
  // elliptic-curve suite takes the library's default groups.
  EVP_PKEY_CTX* generator = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* parameters = nullptr;
  if (!generator || EVP_PKEY_paramgen_init(generator) != 1 ||
      EVP_PKEY_CTX_set_group_name(generator, "modp_2048") != 1 ||
      EVP_PKEY_paramgen(generator, &parameters) != 1) {
    EVP_PKEY_CTX_free(generator);
    return fail("DH_new failed", "the TLS library made no Diffie-Hellman parameters");
  }
  EVP_PKEY_CTX_free(generator);
  EVP_PKEY_CTX* checker = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
  // Only a check that could not run counts; its findings are not examined.
  const int checked = checker ? EVP_PKEY_param_check(checker) : -1;
  EVP_PKEY_CTX_free(checker);
  if (checked < 0) {
    EVP_PKEY_free(parameters);
    return fail("DH_check failed", "the TLS library could not check its Diffie-Hellman parameters");
  }
  SSL_CTX* raw = SSL_CTX_new(TLS_method());
  if (!raw) {
    EVP_PKEY_free(parameters);
    return fail(kNoContext, "the TLS library made no context");
  }
  Context context = Own(raw);
  if (SSL_CTX_set0_tmp_dh_pkey(raw, parameters) != 1) {
    EVP_PKEY_free(parameters);
    return fail("DH_generate_key failed", "the TLS library took no Diffie-Hellman parameters");
  }
  // Anonymous suites sit below every security level but 0, and exist only up
  // to TLS 1.2: both settings apply to this context alone. A library may lack
  // the finite-field suites (some builds and crypto policies drop them): the
  // list goes on with the elliptic-curve one, and two ends that both have the
  // first still agree on it.
  SSL_CTX_set_security_level(raw, 0);
  const std::string suites = AnonymousSuites();
  if (SSL_CTX_set_max_proto_version(raw, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(raw, suites.c_str()) != 1) {
    std::string named;
    for (const char c : suites) named += c == ':' ? std::string(", ") : std::string(1, c);
    return fail("SSL_CTX_set_cipher_list failed",
                "the TLS library offers none of the anonymous suites " + named,
                FirstRefusal(suites));
  }
  {
    std::lock_guard<std::mutex> lock(SuitesMutex());
    RefusedSuites().clear();
  }
  ERR_clear_error();
  return context;
}

int VerifyCB(int verdict, X509_STORE_CTX* store) {
  if (verdict == 0) return 0;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  if (depth > 0) return 1;
  auto* connection =
      static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!connection) return 1;
  const auto* host =
      static_cast<const char*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(connection), HostNameIndex()));
  if (!host) return 1;  // a node-identity context: any name under the authority
  CV_LOGGER(0).Info("[%d]: hostname: '%.255s'", depth, host);
  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  if (!certificate) {
    CV_LOGGER(0).Error("can't get current cert");
    return 0;
  }
  char* matched = nullptr;
  const int result = X509_check_host(certificate, host, std::strlen(host),
                                     X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &matched);
  CV_LOGGER(0).Info("[%d]: X509_check_host result = %d", depth, result);
  if (matched) {
    CV_LOGGER(0).Info("[%d]: matching peername: %s", depth, matched);
    OPENSSL_free(matched);
  }
  return result == 1 ? 1 : 0;
}

bool AddMozillaRootCAToContext(SSL_CTX* context) {
  const std::string directory = Settings::Paths::GetData(true);
  if (directory.empty()) return false;
  const std::string bundle = (std::filesystem::path(directory) / "cacert.pem").string();
  std::error_code error;
  if (!std::filesystem::is_regular_file(bundle, error)) return false;
  if (SSL_CTX_load_verify_locations(context, bundle.c_str(), nullptr) == 1) return true;
  CV_LOGGER(0).Warning("unable to add a root CA to ssl context");
  return false;
}

bool AddSystemRootCAToContext(SSL_CTX*) { return true; }

}  // namespace corvane::SSL
