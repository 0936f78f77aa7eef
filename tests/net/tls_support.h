#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/ssl_socket.h"
#include "tests/support/loopback.h"

namespace corvane::testing {

// A certificate and its key, both PEM.
struct Issued {
  std::string certificate;
  std::string key;
  // Certificate, then `chain`, then key: the identity form.
  std::string Identity(const std::string& chain = "") const { return certificate + chain + key; }
};

// The build's test authority (certificate and key), made by testing/ca; empty
// when the build compiled in an authority of its own.
Issued TestAuthority();
std::string TestAuthorityDir();
// A self-signed authority unrelated to the built-in one.
Issued MakeAuthority(const std::string& common_name);

struct Request {
  std::vector<std::pair<std::string, std::string>> subject;  // {"CN", "node 42"}, ...
  long serial = 1;
  std::string serial_hex;  // when set, the serial instead of `serial` (any length)
  long valid_from = -3600;   // seconds from now
  long valid_until = 86400;  // seconds from now
  std::vector<std::string> dns_names;
  bool self_signed = false;  // sign with its own key instead of the authority's
};
// Issues a certificate with a fresh RSA 2048 key under `authority`.
Issued Issue(const Issued& authority, const Request& request);

// Whether this machine's TLS library offers `suite` (one name) to an
// anonymous TLS 1.2 context at security level 0: builds and crypto policies
// may drop the finite-field suites.
bool LibraryOffersSuite(const std::string& suite);
// The suite two anonymous contexts of the control link agree on here: the
// first of its list that the library offers; empty when it offers none.
std::string LibraryAnonymousSuite();
// The same as an `openssl` tool's -cipher argument (with @SECLEVEL=0).
std::string LibraryAnonymousCipherArgument();

// A program running beside the test with its standard input and output
// connected to the test; killed and reaped on destruction.
class PeerProcess {
 public:
  explicit PeerProcess(const std::vector<std::string>& argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Waits for a line of output that begins with `prefix` and returns it; empty
  // after `timeout` or at the end of output.
  std::string WaitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void WriteInput(const std::string& text);
  void CloseInput();
  // Everything written so far, after waiting for the program to end.
  std::string WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  const std::string& Output() const { return output_; }
  // Reads all the output that is there now, without waiting for more.
  void Drain();

 private:
  bool ReadSome(int timeout_ms);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_fd_ = -1;
  std::string output_;
  size_t scanned_ = 0;
};

// Writes text to a fresh file in the directory and returns its path.
std::string WriteTemp(const std::string& directory, const std::string& name,
                      const std::string& text);

}  // namespace corvane::testing
