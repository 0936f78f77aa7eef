// A NAT-PMP gateway's answers, as the port mapper reads them: the gateway
// is a socket of the target's own on the loopback of a network of the
// process's own. The first byte picks the request (even: the public
// address, odd: a TCP mapping of the next four bytes' ports); the gateway
// checks the request and answers with the rest. An answer is taken only
// when it has the length and kind the request calls for and says success,
// and then what is read is what the answer holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <json/value.h>
#include <boost/asio/ip/address_v4.hpp>

#include "peers/natpmp_gateway.h"
#include "tests/fuzz/support/fault.h"
#include "tests/fuzz/support/own_network.h"

namespace {

using corvane::fuzz::Fault;
using corvane::Net::NATT::NatPmpGateway;

constexpr uint16_t kNatPmpPort = 5351;
int gateway = -1;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::EnterOwnNetwork();
  gateway = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kNatPmpPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (gateway < 0 || ::bind(gateway, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    Fault("the gateway's socket could not be bound", Json::Value());
  // A request that does not come is a finding, not a hang.
  timeval bound{10, 0};
  ::setsockopt(gateway, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const bool mapping = data[0] & 1;
  const uint16_t private_port = Get16(data + 1);
  const uint16_t public_port = Get16(data + 3);
  data += 5;
  size -= 5;

  NatPmpGateway client;
  if (client.Init(boost::asio::ip::address_v4::loopback()) != 0)
    Fault("Init failed", Json::Value());
  const int sent = mapping ? client.SendMappingRequest(private_port, public_port, 3600)
                           : client.SendPublicAddressRequest();
  if (sent != (mapping ? 12 : 2)) Fault("the request was not sent", Json::Value());
  uint8_t request[16];
  sockaddr_in from{};
  socklen_t length = sizeof from;
  const ssize_t got =
      ::recvfrom(gateway, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length);
  if (got != sent || request[0] != 0 || request[1] != (mapping ? 2 : 0))
    Fault("a bad request", Json::Value());
  if (mapping && (Get16(request + 4) != private_port || Get16(request + 6) != public_port))
    Fault("the request asks for other ports", Json::Value());
  if (::sendto(gateway, data, size, 0, reinterpret_cast<sockaddr*>(&from), length) !=
      static_cast<ssize_t>(size))
    Fault("the answer was not sent", Json::Value());

  bool answered = false;
  int rc = 0;
  boost::asio::ip::address_v4 external;
  uint16_t private_read = 0, public_read = 0;
  if (mapping)
    rc = client.ReadMapping(answered, private_read, public_read);
  else
    rc = client.ReadPublicAddress(answered, external);
  if (!answered) Fault("the answer went unseen", Json::Value());
  const size_t expected = mapping ? 16 : 12;
  if ((rc == NatPmpGateway::kWrongLength) != (size != expected))
    Fault("a length taken wrongly", Json::Value());
  if (rc != 0) {
    NatPmpGateway::ErrorText(rc);
    return 0;
  }
  if (data[0] != 0 || data[1] != 128 + (mapping ? 2 : 0) || Get16(data + 2) != 0)
    Fault("an answer of another version, kind or result was taken", Json::Value());
  if (mapping) {
    if (private_read != Get16(data + 8) || public_read != Get16(data + 10))
      Fault("the mapping read is not the answer's", Json::Value());
  } else {
    const auto bytes = external.to_bytes();
    if (std::memcmp(bytes.data(), data + 8, 4) != 0)
      Fault("the address read is not the answer's", Json::Value());
  }
  return 0;
}
