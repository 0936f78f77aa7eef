/*
 * Checks how a TCP socket lookup over the kernel's netlink diagnostics is encoded and how its
 * answers are read. The helpers build datagrams out of the kernel's structs; one test feeds them
 * to ParseAnswer together with a Query, and the other compares the bytes of EncodeRequest with a
 * struct filled by hand. Sequence 5 and port id 900 are the defaults of the message builders and
 * the values AskedFor puts in a Query, so a message built without overrides belongs to that query.
 */
#include "core/sock_diag_wire.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::Core::SockDiag {
namespace {

using Bytes = std::vector<uint8_t>;

// The kernel's own structs lay the bytes out here, so a wrong offset in the
// reader cannot hide by being on both sides.
TcpEndpoint V4(const char* address, uint16_t port) {
  std::array<uint8_t, 4> octets;
  ::inet_pton(AF_INET, address, octets.data());
  // IPv4 octets are kept in mapped form, so both families share one 16-byte address, and
  // PutAddress finds the octets again at offset 12.
  return TcpEndpoint{MappedAddress(octets), port};
}

TcpEndpoint V6(const char* address, uint16_t port) {
  TcpEndpoint endpoint;
  ::inet_pton(AF_INET6, address, endpoint.address.data());
  endpoint.port = port;
  return endpoint;
}

// AF_INET takes only the last 4 of the 16 stored bytes; any other family takes all 16. A mapped
// endpoint can therefore be written as plain IPv4 or as an IPv6 address, depending on the family
// passed.
void PutAddress(uint8_t family, const TcpEndpoint& endpoint, __be32* out) {
  if (family == AF_INET)
    std::memcpy(out, endpoint.address.data() + 12, 4);
  else
    std::memcpy(out, endpoint.address.data(), 16);
}

// Builds one netlink message: header, body, then zero bytes up to a multiple of 4, so that another
// message can follow in the same datagram. The stated length leaves the padding out. A nonzero
// stated replaces the computed length, which lets a case claim more or less than the bytes
// present.
Bytes Message(uint16_t type, const void* body, size_t size, uint32_t sequence = 5,
              uint32_t port_id = 900, uint32_t stated = 0) {
  nlmsghdr header{};
  header.nlmsg_len = stated ? stated : static_cast<uint32_t>(NLMSG_HDRLEN + size);
  header.nlmsg_type = type;
  header.nlmsg_seq = sequence;
  header.nlmsg_pid = port_id;
  Bytes bytes(reinterpret_cast<const uint8_t*>(&header),
              reinterpret_cast<const uint8_t*>(&header) + sizeof header);
  bytes.insert(bytes.end(), static_cast<const uint8_t*>(body),
               static_cast<const uint8_t*>(body) + size);
  while (bytes.size() % 4) bytes.push_back(0);
  return bytes;
}

// The cases fill this by position, so the order of the members matters. The size is the number of
// body bytes sent, not a value inside the record.
struct RecordFields {
  uint8_t family = AF_INET;
  uint8_t state = 1;
  TcpEndpoint local;
  TcpEndpoint remote;
  uint32_t uid = 1000;
  size_t size = sizeof(inet_diag_msg);  // cut short, or followed by attributes
};

// Ports go into the record in network byte order, while the uid and inode stay in host order.
Bytes RecordMessage(const RecordFields& fields, uint32_t sequence = 5, uint32_t port_id = 900) {
  inet_diag_msg record{};
  record.idiag_family = fields.family;
  record.idiag_state = fields.state;
  record.id.idiag_sport = htons(fields.local.port);
  record.id.idiag_dport = htons(fields.remote.port);
  PutAddress(fields.family, fields.local, record.id.idiag_src);
  PutAddress(fields.family, fields.remote, record.id.idiag_dst);
  record.idiag_uid = fields.uid;
  record.idiag_inode = 4711;
  Bytes body(reinterpret_cast<const uint8_t*>(&record),
             reinterpret_cast<const uint8_t*>(&record) + sizeof record);
  // Cuts the record or extends it with 0xAB filler. The struct has 72 bytes, so the short case
  // sends 71: its header states 87, and one padding byte follows that does not count towards the
  // record.
  body.resize(fields.size, 0xAB);
  return Message(SOCK_DIAG_BY_FAMILY, body.data(), body.size(), sequence, port_id);
}

// Sends the first size bytes of an nlmsgerr, so size may not exceed that struct's 20 bytes. The
// kernel reports failures as negative errno values and an acknowledgement as 0. A size of 3 ends
// inside the 4-byte code itself.
Bytes ErrorMessage(int32_t code, size_t size = sizeof(nlmsgerr), uint32_t sequence = 5) {
  nlmsgerr error{};
  error.error = code;
  return Message(NLMSG_ERROR, &error, size, sequence);
}

// Parts made by Message are already padded, so each following header starts on a 4-byte boundary.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Query AskedFor(const TcpEndpoint& local, const TcpEndpoint& remote) {
  Query query;
  query.sequence = 5;
  query.port_id = 900;
  query.local = local;
  query.remote = remote;
  return query;
}

TEST(SockDiagWireTest, AnswersAreReadAsTheKernelLaysThemOut) {
  const TcpEndpoint client = V4("127.0.0.1", 40000);
  const TcpEndpoint server = V4("127.0.0.1", 11235);
  const TcpEndpoint client6 = V6("::1", 40001);
  const TcpEndpoint server6 = V6("::1", 11235);
  const Query v4 = AskedFor(client, server);
  const Query v6 = AskedFor(client6, server6);
  RecordFields plain{AF_INET, 1, client, server, 1000};
  RecordFields with_attributes = plain;
  with_attributes.size = sizeof(inet_diag_msg) + 52;
  // The same ends as the plain record, but written as 16-byte mapped addresses under AF_INET6; the
  // IPv4 query has to accept both forms.
  RecordFields mapped{AF_INET6, 1, client, server, 1001};
  RecordFields ipv6{AF_INET6, 1, client6, server6, 1002};
  RecordFields time_wait{AF_INET, 6, client, server, 0};
  RecordFields short_record = plain;
  short_record.size = sizeof(inet_diag_msg) - 1;
  // This record and the next each differ from the query in one detail, the client's port here and
  // the server's address there, so that each comparison is proved by itself.
  RecordFields other_port{AF_INET, 1, V4("127.0.0.1", 40009), server, 1000};
  RecordFields other_peer{AF_INET, 1, client, V4("127.0.0.2", 11235), 1000};
  RecordFields listener{AF_INET, 10, client, V4("0.0.0.0", 0), 1000};
  RecordFields unknown_family{AF_UNIX, 1, client, server, 1000};
  const Bytes good = RecordMessage(plain);
  // A valid record stands at the front, so the expected kNothing shows that an oversized datagram
  // is refused as a whole.
  const Bytes huge = Join({good, Bytes(kMaxAnswerSize, 0)});
  struct Case {
    const char* name;
    Query query;
    Bytes datagram;
    Outcome outcome;
    uint32_t uid = 0;
    uint8_t state = 0;
    int error = 0;
  };
  // A message with another sequence or port id is skipped, and reading goes on to the next one. A
  // message that belongs to the query but is malformed, or describes another socket, gives
  // kUnusable. A stated length that cannot hold gives kNothing: 200 claimed with 88 bytes present,
  // or 8 where the header alone takes 16.
  const Case cases[] = {
      {"an IPv4 record", v4, good, Outcome::kRecord, 1000, 1},
      {"attributes after the record", v4, RecordMessage(with_attributes), Outcome::kRecord, 1000,
       1},
      {"a dual-stack socket's mapped ends", v4, RecordMessage(mapped), Outcome::kRecord, 1001, 1},
      {"an IPv6 record", v6, RecordMessage(ipv6), Outcome::kRecord, 1002, 1},
      {"TIME_WAIT is told as it is", v4, RecordMessage(time_wait), Outcome::kRecord, 0, 6},
      {"no such socket", v4, ErrorMessage(-ENOENT), Outcome::kKernelError, 0, 0, ENOENT},
      {"other requests' messages first", v4,
       Join({RecordMessage(other_port, 4), ErrorMessage(-EPERM, sizeof(nlmsgerr), 6),
             RecordMessage(plain, 5, 901), good}),
       Outcome::kRecord, 1000, 1},
      {"only other requests' messages", v4, Join({RecordMessage(plain, 4), ErrorMessage(-1, 20, 6)}),
       Outcome::kNothing},
      {"a record one byte short", v4, RecordMessage(short_record), Outcome::kUnusable},
      {"a record of another client port", v4, RecordMessage(other_port), Outcome::kUnusable},
      {"a record of another server", v4, RecordMessage(other_peer), Outcome::kUnusable},
      {"a listener in place of the client", v4, RecordMessage(listener), Outcome::kUnusable},
      {"a family that is not IP", v4, RecordMessage(unknown_family), Outcome::kUnusable},
      {"an acknowledgement", v4, ErrorMessage(0), Outcome::kUnusable},
      {"an error without its code", v4, ErrorMessage(-ENOENT, 3), Outcome::kUnusable},
      {"an error code out of range", v4, ErrorMessage(INT32_MIN), Outcome::kUnusable},
      {"a stated length past the datagram", v4,
       Message(SOCK_DIAG_BY_FAMILY, good.data() + 16, 72, 5, 900, 200), Outcome::kNothing},
      {"a stated length below the header", v4, Message(SOCK_DIAG_BY_FAMILY, nullptr, 0, 5, 900, 8),
       Outcome::kNothing},
      {"a datagram past the ceiling", v4, huge, Outcome::kNothing},
      {"nothing", v4, Bytes(), Outcome::kNothing},
      {"a broken header", v4, Bytes(good.begin(), good.begin() + 15), Outcome::kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = ParseAnswer(c.datagram.data(), c.datagram.size(), c.query);
    EXPECT_EQ(answer.outcome, c.outcome);
    // Comparing with the query's own ends works for the mapped record too, because V4 stores its
    // addresses in mapped form.
    if (c.outcome == Outcome::kRecord) {
      EXPECT_EQ(answer.record.uid, c.uid);
      EXPECT_EQ(answer.record.state, c.state);
      EXPECT_EQ(answer.record.local, c.query.local);
      EXPECT_EQ(answer.record.remote, c.query.remote);
      EXPECT_EQ(answer.record.inode, 4711u);
    }
    // The sign is turned on the way: -ENOENT in the message is expected back as ENOENT.
    if (c.outcome == Outcome::kKernelError) {
      EXPECT_EQ(answer.error, c.error);
    }
  }
}

// The request, as the kernel's structs lay it out: IPv4 ends (mapped or not
// where the socket saw them) as an IPv4 query, others as IPv6.
TEST(SockDiagWireTest, RequestsNameTheSocketByItsExactEnds) {
  struct Case {
    const char* name;
    TcpEndpoint local;
    TcpEndpoint remote;
    uint8_t family;
  };
  // One mapped end is not enough for an IPv4 query. The IPv6 peer would not fit in 4 bytes, so
  // both ends go out with 16.
  const Case cases[] = {
      {"IPv4", V4("127.0.0.1", 40000), V4("127.0.0.1", 11235), AF_INET},
      {"IPv6", V6("::1", 40001), V6("::1", 11235), AF_INET6},
      {"one end mapped only", V4("127.0.0.1", 40002), V6("::1", 11235), AF_INET6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query query = AskedFor(c.local, c.remote);
    // Values other than AskedFor's show that the header fields come from the query.
    query.sequence = 77;
    query.port_id = 1234;
    const auto request = EncodeRequest(query);
    // Members not set below stay zero and are compared as well, so the encoder has to leave them
    // zero too.
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } expected{};
    // The header takes 16 bytes and the body 56, so the request has 72 with no gap between them; a
    // gap would spoil the memcmp.
    static_assert(sizeof expected == kRequestSize);
    expected.header.nlmsg_len = kRequestSize;
    expected.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    expected.header.nlmsg_flags = NLM_F_REQUEST;
    expected.header.nlmsg_seq = 77;
    expected.header.nlmsg_pid = 1234;
    expected.body.sdiag_family = c.family;
    expected.body.sdiag_protocol = IPPROTO_TCP;
    // With all state bits set, the lookup is not limited to certain TCP states.
    expected.body.idiag_states = ~0u;
    expected.body.id.idiag_sport = htons(c.local.port);
    expected.body.id.idiag_dport = htons(c.remote.port);
    PutAddress(c.family, c.local, expected.body.id.idiag_src);
    PutAddress(c.family, c.remote, expected.body.id.idiag_dst);
    expected.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    expected.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    EXPECT_EQ(std::memcmp(request.data(), &expected, kRequestSize), 0);
  }
}

}  // namespace
}  // namespace corvane::Core::SockDiag
