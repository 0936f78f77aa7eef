/*
 * Supplies TLS tests with certificates, facts about the local TLS library and child processes to
 * talk to. Issuing builds an X.509 certificate in memory around a fresh key, signs it with the
 * authority's key or its own, and returns both as PEM text. The child process class joins a
 * program's standard streams to two pipes; its line and exit waits both pull output through one
 * bounded read into a single growing buffer, where a scan position marks the lines already looked
 * at.
 */
#include "tests/net/tls_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "net/ssl_context.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace corvane::testing {

namespace {

// Runs a PEM writer against a memory BIO. The bytes belong to the BIO, so they are copied into the
// string before it is freed.
std::string ToPem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

std::string CertificatePem(X509* certificate) {
  return ToPem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); },
               certificate);
}

std::string KeyPem(EVP_PKEY* key) {
  return ToPem(
      [](BIO* b, void* o) {
        // The null cipher leaves the key unencrypted, so it can be loaded without a passphrase.
        return PEM_write_bio_PKCS8PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0,
                                             nullptr, nullptr);
      },
      key);
}

// Returns null when the text holds no certificate. The caller frees the result.
X509* ReadCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return certificate;
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

void AddExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  // X509_add_ext stores a copy, so ours is freed either way. A value the library cannot parse
  // gives null and adds nothing.
  if (extension) X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

}  // namespace

bool LibraryOffersSuite(const std::string& suite) {
  SSL_CTX* probe = SSL_CTX_new(TLS_method());
  if (!probe) return false;
  // Higher security levels refuse anonymous suites whatever the build contains.
  SSL_CTX_set_security_level(probe, 0);
  const bool offered = SSL_CTX_set_max_proto_version(probe, TLS1_2_VERSION) == 1 &&
                       SSL_CTX_set_cipher_list(probe, suite.c_str()) == 1;
  SSL_CTX_free(probe);
  // A failed probe leaves entries in this thread's error queue, which would confuse a later
  // SSL_get_error.
  ERR_clear_error();
  return offered;
}

std::string LibraryAnonymousSuite() {
  const std::string suites = SSL::AnonymousSuites();
  // For "A:B" (size 3) the pieces are [0,1) and [2,3); start then becomes 4 and the loop ends.
  // Empty pieces are skipped.
  for (size_t start = 0; start <= suites.size();) {
    size_t end = suites.find(':', start);
    if (end == std::string::npos) end = suites.size();
    const std::string suite = suites.substr(start, end - start);
    if (!suite.empty() && LibraryOffersSuite(suite)) return suite;
    start = end + 1;
  }
  return {};
}

std::string LibraryAnonymousCipherArgument() { return LibraryAnonymousSuite() + ":@SECLEVEL=0"; }

std::string TestAuthorityDir() { return CORVANE_TEST_CA_DIR; }

Issued TestAuthority() {
  const std::string dir = TestAuthorityDir();
  if (dir.empty()) return {};
  return {ReadFile(dir + "/ca.pem"), ReadFile(dir + "/ca.key")};
}

Issued MakeAuthority(const std::string& common_name) {
  Request request;
  request.subject = {{"CN", common_name}};
  request.self_signed = true;
  request.valid_until = 10 * 365 * 86400L;
  // The empty authority is never read, because a self-signed request uses its own certificate and
  // key.
  return Issue({}, request);
}

Issued Issue(const Issued& authority, const Request& request) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* certificate = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the one that carries extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), request.serial);
  if (!request.serial_hex.empty()) {
    BIGNUM* number = nullptr;
    // Allocates the number because the pointer is null, and takes serials too long for a long.
    BN_hex2bn(&number, request.serial_hex.c_str());
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
  }
  X509_gmtime_adj(X509_getm_notBefore(certificate), request.valid_from);
  X509_gmtime_adj(X509_getm_notAfter(certificate), request.valid_until);
  X509_NAME* name = X509_get_subject_name(certificate);
  for (const auto& [field, value] : request.subject)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  X509_set_pubkey(certificate, key);

  // When self-signed, issuer and signer are aliases of the new certificate and key, so only the
  // other case frees them separately below.
  X509* issuer = request.self_signed ? certificate : ReadCertificate(authority.certificate);
  EVP_PKEY* signer = request.self_signed ? key : ReadKey(authority.key);
  X509_set_issuer_name(certificate, X509_get_subject_name(issuer));
  if (request.self_signed) {
    AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(certificate, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(certificate, issuer, NID_basic_constraints, "critical,CA:FALSE");
  }
  if (!request.dns_names.empty()) {
    std::string names;
    // Two names a and b become "DNS:a,DNS:b".
    for (const auto& dns : request.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    AddExtension(certificate, issuer, NID_subject_alt_name, names.c_str());
  }
  // The signature covers every field and extension, so it comes after all of them are set.
  X509_sign(certificate, signer, EVP_sha256());
  Issued issued{CertificatePem(certificate), KeyPem(key)};
  if (!request.self_signed) {
    X509_free(issuer);
    EVP_PKEY_free(signer);
  }
  X509_free(certificate);
  EVP_PKEY_free(key);
  return issued;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // Close-on-exec keeps the test's pipe ends out of the child; a child holding its own input's
  // write end would never see end of file. The duplicates made on 0, 1 and 2 stay open across the
  // exec.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search is done, so the first argument must be a path. On failure pid_ stays -1 and
  // Started() is false.
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // With the child's ends closed here, its exit shows as end of output on our side.
  input_ = in[1];
  output_fd_ = out[0];
  ::signal(SIGPIPE, SIG_IGN);
}

PeerProcess::~PeerProcess() {
  CloseInput();
  // The guard matters: kill with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    // A program that ignores the request is killed after a bound.
    ::kill(pid_, SIGTERM);
    EndChild(pid_, "the program beside the test after SIGTERM", std::chrono::seconds(10));
  }
  if (output_fd_ >= 0) ::close(output_fd_);
}

// Appends at most one buffer of output and returns true only if bytes came. False means a time-out
// or the end; after the end output_fd_ is -1, which the waiting methods test.
bool PeerProcess::ReadSome(int timeout_ms) {
  if (output_fd_ < 0) return false;
  pollfd entry{output_fd_, POLLIN, 0};
  if (::poll(&entry, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(output_fd_, buffer, sizeof buffer);
  if (n <= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

void PeerProcess::Drain() {
  while (ReadSome(0)) {
  }
}

// Lines are consumed as they are scanned: one that does not match is not seen by a later call,
// though Output() keeps it. A last line without a newline is never returned.
std::string PeerProcess::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool looked = false;
  for (;;) {
    size_t end;
    while ((end = output_.find('\n', scanned_)) != std::string::npos) {
      std::string line = output_.substr(scanned_, end - scanned_);
      scanned_ = end + 1;
      if (line.rfind(prefix, 0) == 0) return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || output_fd_ < 0) {
      // Even a time-out shorter than a millisecond takes in what is there
      // already: callers pump with one to see output without waiting.
      if (looked || !ReadSome(0)) return {};
      looked = true;
      continue;
    }
    // The result is not needed: the next turn scans whatever came and notices a time-out or a
    // closed pipe.
    ReadSome(static_cast<int>(left.count()));
  }
}

void PeerProcess::WriteInput(const std::string& text) {
  if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
}

void PeerProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  // Makes a second call do nothing, as when the destructor follows an explicit close.
  input_ = -1;
}

// Waits for the end of output, not for the process itself, which the destructor reaps. On a
// time-out it returns what has come so far.
std::string PeerProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (output_fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    ReadSome(static_cast<int>(left.count()));
  }
  return output_;
}

std::string WriteTemp(const std::string& directory, const std::string& name,
                      const std::string& text) {
  const std::string path = directory + "/" + name;
  // The temporary stream is destroyed at the end of this statement, so the file is complete before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

}  // namespace corvane::testing
