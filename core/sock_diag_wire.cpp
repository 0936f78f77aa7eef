/*
 * Translates between a TCP endpoint pair and the kernel's socket diagnostics messages, working
 * only on byte buffers. EncodeRequest lays out one request at fixed offsets, and ParseAnswer walks
 * the reply datagram for the message with the same sequence and port id. Both take the same Query,
 * which must stay unchanged between them, since the answer is matched against its ids and
 * endpoints. Addresses are held in 16-byte form, with IPv4 as mapped addresses, and are converted
 * at the wire.
 */
#include "core/sock_diag_wire.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

namespace corvane::Core::SockDiag {

namespace {

// inet_diag_req_v2: family, protocol, extensions, pad, states, then the
// socket id (inet_diag_sockid) at 8.
constexpr size_t kRequestFamily = 0;
constexpr size_t kRequestProtocol = 1;
constexpr size_t kRequestStates = 4;
constexpr size_t kRequestId = 8;
// inet_diag_sockid: source port, destination port (network order), source
// and destination address (16 bytes each, network order; IPv4 in the first
// four), interface, cookie (two host-order words).
constexpr size_t kIdSourcePort = 0;
constexpr size_t kIdDestinationPort = 2;
constexpr size_t kIdSource = 4;
constexpr size_t kIdDestination = 20;
// The interface word sits between, at 36 (20 + 16); it has no constant because nothing here sets
// or reads it.
constexpr size_t kIdCookie = 40;
constexpr size_t kIdSize = 48;
// inet_diag_msg: family, state, timer, retransmits, the socket id at 4,
// expiry, queues, then the owner's uid and the inode.
constexpr size_t kRecordFamily = 0;
constexpr size_t kRecordState = 1;
constexpr size_t kRecordId = 4;
constexpr size_t kRecordUid = 64;
constexpr size_t kRecordInode = 68;

// The offsets are written by hand, so these checks stop the build if they disagree with the kernel
// headers.
static_assert(sizeof(inet_diag_req_v2) == kRequestBodySize);
static_assert(sizeof(inet_diag_sockid) == kIdSize);
static_assert(sizeof(inet_diag_msg) == kRecordSize);
static_assert(offsetof(inet_diag_req_v2, idiag_states) == kRequestStates);
static_assert(offsetof(inet_diag_req_v2, id) == kRequestId);
static_assert(offsetof(inet_diag_sockid, idiag_dst) == kIdDestination);
static_assert(offsetof(inet_diag_sockid, idiag_cookie) == kIdCookie);
static_assert(offsetof(inet_diag_msg, id) == kRecordId);
static_assert(offsetof(inet_diag_msg, idiag_uid) == kRecordUid);
static_assert(offsetof(inet_diag_msg, idiag_inode) == kRecordInode);
static_assert(SOCK_DIAG_BY_FAMILY == kTypeByFamily && NLMSG_ERROR == Netlink::kTypeError);
static_assert(sizeof(nlmsgerr) >= kErrorSize);

// The high byte comes first: 0x1F 0x90 gives 31 * 256 + 144 = 8080.
uint16_t NetworkPort(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }

void PutNetworkPort(uint8_t* at, uint16_t port) {
  at[0] = static_cast<uint8_t>(port >> 8);
  at[1] = static_cast<uint8_t>(port);
}

// An address of the socket id in the record's family; false for another family.
bool ReadAddress(uint8_t family, const uint8_t* at, std::array<uint8_t, 16>& address) {
  // IPv4 is widened to its mapped form so that the record compares equal to the endpoints of the
  // query.
  if (family == AF_INET) {
    std::array<uint8_t, 4> octets;
    std::memcpy(octets.data(), at, 4);
    address = MappedAddress(octets);
    return true;
  }
  if (family != AF_INET6) return false;
  std::memcpy(address.data(), at, 16);
  return true;
}

bool ReadRecord(const uint8_t* body, size_t size, Record& record) {
  // Only a lower bound, as attributes may follow the fixed part.
  if (size < kRecordSize) return false;
  record.family = body[kRecordFamily];
  record.state = body[kRecordState];
  const uint8_t* id = body + kRecordId;
  record.local.port = NetworkPort(id + kIdSourcePort);
  record.remote.port = NetworkPort(id + kIdDestinationPort);
  if (!ReadAddress(record.family, id + kIdSource, record.local.address) ||
      !ReadAddress(record.family, id + kIdDestination, record.remote.address))
    return false;
  record.uid = Netlink::ReadField<uint32_t>(body + kRecordUid);
  record.inode = Netlink::ReadField<uint32_t>(body + kRecordInode);
  return true;
}

}  // namespace

std::array<uint8_t, kRequestSize> EncodeRequest(const Query& query) {
  // Zero-filled, so the extensions, the pad, the interface and the unused 12 bytes after an IPv4
  // address need no writing.
  std::array<uint8_t, kRequestSize> request{};
  Netlink::Header header;
  header.length = kRequestSize;
  header.type = kTypeByFamily;
  // Neither a dump nor an acknowledgement is requested: the query names one socket.
  header.flags = NLM_F_REQUEST;
  header.sequence = query.sequence;
  header.port_id = query.port_id;
  Netlink::WriteHeader(request.data(), header);
  uint8_t* body = request.data() + Netlink::kHeaderSize;
  // A connection between two IPv4 ends is asked for as IPv4, whatever
  // family the socket that saw it has.
  const bool v4 = IsMapped(query.local.address) && IsMapped(query.remote.address);
  body[kRequestFamily] = v4 ? AF_INET : AF_INET6;
  body[kRequestProtocol] = IPPROTO_TCP;
  // Every state bit is set, so the request leaves out no state.
  Netlink::WriteField<uint32_t>(body + kRequestStates, ~0u);
  uint8_t* id = body + kRequestId;
  PutNetworkPort(id + kIdSourcePort, query.local.port);
  PutNetworkPort(id + kIdDestinationPort, query.remote.port);
  if (v4) {
    // A mapped address carries its IPv4 octets in the last four of 16 bytes, hence the 12.
    std::memcpy(id + kIdSource, query.local.address.data() + 12, 4);
    std::memcpy(id + kIdDestination, query.remote.address.data() + 12, 4);
  } else {
    std::memcpy(id + kIdSource, query.local.address.data(), 16);
    std::memcpy(id + kIdDestination, query.remote.address.data(), 16);
  }
  // Both cookie words take the "no cookie" value, so the socket is looked up by its endpoints
  // alone.
  Netlink::WriteField<uint32_t>(id + kIdCookie, INET_DIAG_NOCOOKIE);
  Netlink::WriteField<uint32_t>(id + kIdCookie + 4, INET_DIAG_NOCOOKIE);
  return request;
}

Answer ParseAnswer(const uint8_t* data, size_t size, const Query& query) {
  Answer answer;
  if (size > kMaxAnswerSize) return answer;
  size_t offset = 0;
  Netlink::Header header;
  while (Netlink::ReadHeader(data, size, offset, header)) {
    const uint8_t* body = data + offset + Netlink::kHeaderSize;
    const size_t body_size = header.length - Netlink::kHeaderSize;
    // Advanced before any continue, so a skipped message cannot be read again. Messages start on
    // 4-byte boundaries: a length of 74 moves the offset by 76.
    offset += Netlink::Align4(header.length);
    if (header.sequence != query.sequence || header.port_id != query.port_id) continue;
    if (header.type == Netlink::kTypeError) {
      // -errno; 0 would be an acknowledgement, which was not asked for.
      const int32_t code = body_size < kErrorSize ? 0 : Netlink::ReadField<int32_t>(body);
      // INT32_MIN is refused because negating it would overflow. A code of -2 passes and becomes
      // error 2, ENOENT.
      if (code >= 0 || code == INT32_MIN) {
        answer.outcome = Outcome::kUnusable;
        return answer;
      }
      answer.outcome = Outcome::kKernelError;
      answer.error = -code;
      return answer;
    }
    if (header.type != kTypeByFamily) continue;
    Record record;
    // The endpoints are compared even though the ids matched, so a record of another socket is
    // never reported as the one asked for.
    if (!ReadRecord(body, body_size, record) || record.local != query.local ||
        record.remote != query.remote) {
      answer.outcome = Outcome::kUnusable;
      return answer;
    }
    answer.outcome = Outcome::kRecord;
    answer.record = record;
    return answer;
  }
  // Reached when no message decided, with the outcome still kNothing.
  return answer;
}

}  // namespace corvane::Core::SockDiag
