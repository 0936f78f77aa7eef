/*
 * Talks NAT-PMP to one gateway through libnatpmp. Init must succeed first; then each request is
 * sent and followed by the read for the same kind of reply. Both reads go through Read, which
 * waits, checks length and type, and only then hands the response out.
 */
#include "peers/natpmp_gateway.h"

#include <arpa/inet.h>
#include <natpmp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/tools.h"

namespace corvane::Net::NATT {

namespace {
constexpr size_t kPublicAddressReply = 12;
constexpr size_t kMappingReply = 16;
}  // namespace

struct NatPmpGateway::Data {
  natpmp_t handle{};
  bool open = false;
};

NatPmpGateway::NatPmpGateway() : data_(std::make_unique<Data>()) {}

NatPmpGateway::~NatPmpGateway() {
  if (data_->open) closenatpmp(&data_->handle);
}

int NatPmpGateway::Init(const boost::asio::ip::address_v4& gateway) {
  // The library expects the gateway in network byte order, and the 1 makes it use this address
  // instead of looking for the default gateway.
  const int rc = initnatpmp(&data_->handle, 1, htonl(gateway.to_uint()));
  // The destructor closes the handle only if this is set, so a failed Init leaves nothing to
  // close.
  data_->open = rc == 0;
  return rc;
}

int NatPmpGateway::SendPublicAddressRequest() { return sendpublicaddressrequest(&data_->handle); }

int NatPmpGateway::SendMappingRequest(uint16_t private_port, uint16_t public_port,
                                      uint32_t lifetime) {
  return sendnewportmappingrequest(&data_->handle, NATPMP_PROTOCOL_TCP, private_port,
                                   public_port, lifetime);
}

// Zero has two meanings, told apart by answered: false means no reply came in time or poll failed,
// true means out was filled. The caller must pass a natpmpresp_t as out.
int NatPmpGateway::Read(bool& answered, size_t length, int type, void* out) {
  answered = false;
  const int64_t deadline = Core::Tools::SteadyTime() + kWaitMs;
  for (;;) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    pollfd entry{data_->handle.s, POLLIN, 0};
    const int rc = left > 0 ? ::poll(&entry, 1, static_cast<int>(left)) : 0;
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    break;
  }
  answered = true;
  // The library reads a fixed 16 bytes and looks at no length: a short answer
  // would leave it reading stale bytes, a long one would be cut silently.
  char probe[64];
  // MSG_PEEK leaves the datagram for the library, and MSG_TRUNC returns its real length even
  // beyond the buffer. If 16 bytes arrive where 12 are expected, the datagram is read off and
  // dropped, so it cannot be taken for the next answer.
  const ssize_t size = ::recv(data_->handle.s, probe, sizeof probe, MSG_PEEK | MSG_TRUNC);
  if (size >= 0 && static_cast<size_t>(size) != length) {
    ::recv(data_->handle.s, probe, sizeof probe, 0);
    return kWrongLength;
  }
  natpmpresp_t response{};
  const int read = readnatpmpresponseorretry(&data_->handle, &response);
  if (read != 0) return read;
  // A late reply to an earlier request can arrive here.
  if (response.type != type) return kWrongKind;
  *static_cast<natpmpresp_t*>(out) = response;
  return 0;
}

int NatPmpGateway::ReadPublicAddress(bool& answered, boost::asio::ip::address_v4& address) {
  natpmpresp_t response{};
  const int rc = Read(answered, kPublicAddressReply, NATPMP_RESPTYPE_PUBLICADDRESS, &response);
  if (rc == 0) address = boost::asio::ip::address_v4(ntohl(response.pnu.publicaddress.addr.s_addr));
  return rc;
}

int NatPmpGateway::ReadMapping(bool& answered, uint16_t& private_port, uint16_t& public_port) {
  natpmpresp_t response{};
  const int rc = Read(answered, kMappingReply, NATPMP_RESPTYPE_TCPPORTMAPPING, &response);
  if (rc == 0) {
    // The library has already converted the ports to host order, unlike the address above.
    private_port = response.pnu.newportmapping.privateport;
    public_port = response.pnu.newportmapping.mappedpublicport;
  }
  return rc;
}

const char* NatPmpGateway::ErrorText(int code) {
  if (code == kWrongLength) return "answer of the wrong length";
  if (code == kWrongKind) return "answer to another request";
  // Fits only a read that left answered false, since a successful one returns 0 as well.
  if (code == 0) return "no answer";
  return strnatpmperr(code);
}

}  // namespace corvane::Net::NATT
