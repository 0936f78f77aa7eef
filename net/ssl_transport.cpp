/*
 * Turns a connected descriptor into a TLS transport, or runs a client handshake on it just to
 * learn the peer's serial and node id. Both paths read the peer's certificate through shared
 * helpers for the common name and the serial text. A probe then closes TLS and gives the
 * descriptor back, while a transport passes the connection on to an SSLSocket. Outputs are cleared
 * before the certificate is read, so an early failure leaves zeros or empty text.
 */
#include "net/ssl_transport.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>

#include <charconv>
#include <string_view>

#include "core/logging.h"
#include "core/tools.h"
#include "net/ssl_certificates.h"

namespace corvane {

namespace {

// The first common name of a certificate's subject as UTF-8, or nothing with
// the reason logged.
bool ReadCommonName(X509* certificate, std::string& text) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  if (!subject) {
    CV_LOGGER(0).Error("Failed to get subject name of peer ceriticate.");
    return false;
  }
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  X509_NAME_ENTRY* entry = index < 0 ? nullptr : X509_NAME_get_entry(subject, index);
  if (!entry) {
    CV_LOGGER(0).Error("Failed to get common name of peer ceriticate.");
    return false;
  }
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  if (!data) {
    CV_LOGGER(0).Error("Failed to get data of common name of peer ceriticate.");
    return false;
  }
  unsigned char* utf8 = nullptr;
  // The library allocates utf8, so both exits below free it. An empty name counts as a failure,
  // just like a negative result.
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length <= 0 || !utf8) {
    OPENSSL_free(utf8);
    CV_LOGGER(0).Error("Failed to get string from data of common name of peer ceriticate.");
    return false;
  }
  text.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return true;
}

// The serial as canonical hexadecimal text; empty when it cannot be read.
std::string SerialText(X509* certificate) {
  const ASN1_INTEGER* number = X509_get0_serialNumber(certificate);
  // This makes a new number to be freed below, while the serial stays the certificate's. A null at
  // one step passes through to empty text.
  BIGNUM* value = number ? ASN1_INTEGER_to_BN(number, nullptr) : nullptr;
  char* hex = value ? BN_bn2hex(value) : nullptr;
  std::string text = hex ? hex : "";
  OPENSSL_free(hex);
  BN_free(value);
  const bool negative = !text.empty() && text[0] == '-';
  // BN_bn2hex writes whole bytes: 0xA12 comes out as "0A12" and is cut to "A12", and "-05" becomes
  // "-5".
  const size_t first = text.find_first_not_of('0', negative ? 1 : 0);
  // Must come before the next test: empty text has no non-zero digit either, and an unreadable
  // serial would turn into "0".
  if (text.empty()) return text;
  if (first == std::string::npos) return "0";
  return (negative ? "-" : "") + text.substr(first);
}

}  // namespace

namespace SSL {

uint64_t ParseNodeCommonName(const std::string& common_name) {
  std::string_view digits = common_name;
  // A space selects the prefixed form: "node 12" leaves "12", while "12 " lacks the prefix and
  // gives 0.
  if (digits.find(' ') != std::string_view::npos) {
    if (digits.substr(0, 5) != "node ") return 0;
    digits.remove_prefix(5);
  }
  uint64_t id = 0;
  // No sign is accepted for an unsigned type, so "+7" and "-7" fail, and a number beyond 64 bits
  // is reported as out of range; all of these give 0.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The whole remainder must be the number: "7seas" is not node 7.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return 0;
  return id;
}

namespace {

// A client handshake on a connected descriptor; `read` sees the peer's
// certificate (null without one). Then both directions are closed, waiting
// for the peer's close-notify only so long. False when no handshake happened.
template <typename Read>
bool ProbeHandshake(Net::SOCKET descriptor, const Context& context, Read read) {
  ::SSL* connection = Net::CreateSSL(descriptor, context.get(), false);
  // The read callback does not run on this path, so the outputs the callers cleared stand.
  if (!connection) {
    CV_LOGGER(0).Error("Failed to create SSL.");
    return false;
  }
  X509* certificate = SSL_get1_peer_certificate(connection);
  if (!certificate) CV_LOGGER(0).Error("Failed to get peer ceriticate.");
  read(certificate);
  // One deadline covers the whole closing exchange; each poll gets only what is left of it, so
  // repeated waits cannot add up.
  const int64_t deadline = Core::Tools::SteadyTime() + Net::GetHandshakeTimeout();
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so an old entry could make a plain
    // want-read look like a failure and end the loop early.
    ERR_clear_error();
    const int result = SSL_shutdown(connection);
    if (result == 1) break;
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) break;
    if (result == 0) continue;  // ours sent; now read theirs
    const int code = SSL_get_error(connection, result);
    if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE) break;
    pollfd entry{descriptor, static_cast<short>(code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN),
                 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) break;
  }
  X509_free(certificate);
  SSL_free(connection);
  Net::RestoreBlocking(descriptor);
  ReleaseThreadErrorState();
  return true;
}

uint64_t CertificateNode(X509* certificate) {
  std::string common_name;
  if (!ReadCommonName(certificate, common_name) || common_name.empty()) return 0;
  const uint64_t node_id = ParseNodeCommonName(common_name);
  if (node_id == 0) CV_LOGGER(0).Error("Unable to parse CN: '%s'", common_name.c_str());
  return node_id;
}

}  // namespace

bool ProbePeer(Net::SOCKET descriptor, const Context& context, uint64_t& serial,
               uint64_t& node_id) {
  serial = 0;
  node_id = 0;
  ProbeHandshake(descriptor, context, [&](X509* certificate) {
    if (!certificate) return;
    const ASN1_INTEGER* number = X509_get0_serialNumber(certificate);
    // ASN1_INTEGER_get gives -1 for a serial too big for a long, which is stored as 2^64 - 1 and
    // counts as non-zero; the text overload keeps the whole value.
    if (!number)
      CV_LOGGER(0).Error("Failed to get serial number of peer ceriticate.");
    else
      serial = static_cast<uint64_t>(static_cast<int64_t>(ASN1_INTEGER_get(number)));
    node_id = CertificateNode(certificate);
  });
  return serial != 0 && node_id != 0;
}

bool ProbePeer(Net::SOCKET descriptor, const Context& context, IO::PeerIdentity& identity) {
  identity = {};
  ProbeHandshake(descriptor, context, [&](X509* certificate) {
    if (!certificate) return;
    identity.serial = SerialText(certificate);
    if (identity.serial.empty())
      CV_LOGGER(0).Error("Failed to get serial number of peer ceriticate.");
    identity.node_id = CertificateNode(certificate);
  });
  // A serial of zero is the text "0" and counts as read here, whereas the numeric overload returns
  // false for it.
  return !identity.serial.empty() && identity.node_id != 0;
}

}  // namespace SSL

namespace IO {

Transport::Ptr CreateSSLTransport(const std::string& name, Net::SOCKET descriptor,
                                  const SSL::Context& context, bool server, long* peer_serial,
                                  PeerCheck check, PeerIdentity* identity) {
  ::SSL* connection = Net::CreateSSL(descriptor, context.get(), server);
  if (peer_serial) *peer_serial = 0;
  if (identity) *identity = {};
  if (!connection) {
    CV_LOGGER(0).Error("Failed to create SSL object");
    SSL::ReleaseThreadErrorState();
    return {};
  }
  return CreateSSLTransport(name, connection, server, peer_serial, check, identity);
}

Transport::Ptr CreateSSLTransport(const std::string& name, ::SSL* connection, bool server,
                                  long* peer_serial, PeerCheck check, PeerIdentity* identity) {
  if (peer_serial) *peer_serial = 0;
  if (identity) *identity = {};
  // Taken now because the refusal below frees the connection and still needs the descriptor
  // afterwards.
  const int descriptor = SSL_get_fd(connection);
  X509* certificate = SSL_get1_peer_certificate(connection);
  // Only a name that parses to a non-zero id is refused: "12" or "node 12" ends here, "server"
  // goes on.
  if (certificate && check == PeerCheck::kNotANode) {
    std::string common_name;
    uint64_t node = 0;
    if (ReadCommonName(certificate, common_name) &&
        (node = SSL::ParseNodeCommonName(common_name)) != 0) {
      CV_LOGGER(0).Error("peer '%s' presented the certificate of node %llu, not the server's",
                         name.c_str(), static_cast<unsigned long long>(node));
      X509_free(certificate);
      SSL_free(connection);  // no close-notify: the descriptor stays the caller's, unused
      Net::RestoreBlocking(descriptor);
      SSL::ReleaseThreadErrorState();
      return {};
    }
  }
  if (certificate && peer_serial) {
    *peer_serial = ASN1_INTEGER_get(X509_get0_serialNumber(certificate));
    CV_LOGGER(0).Debug("Cert serial of '%s' is %ld", name.c_str(), *peer_serial);
  }
  // A name that cannot be read or parsed leaves node_id at 0 without failing the call; the serial
  // is whole even where peer_serial became -1.
  if (certificate && identity) {
    identity->serial = SerialText(certificate);
    std::string common_name;
    if (ReadCommonName(certificate, common_name))
      identity->node_id = SSL::ParseNodeCommonName(common_name);
  }
  X509_free(certificate);
  // From here on the connection belongs to the socket, so nothing below may free it.
  auto transport = Transport::Create(Net::SSLSocket::Create(name, connection));
  transport->SetDirection(server ? 1 : 2);
  SSL::ReleaseThreadErrorState();
  return transport;
}

}  // namespace IO

}  // namespace corvane
