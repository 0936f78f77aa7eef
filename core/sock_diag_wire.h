#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/netlink_message.h"
#include "core/tcp_endpoint.h"

// The kernel's socket diagnostics for one TCP socket named by its exact
// endpoints: the request (SOCK_DIAG_BY_FAMILY with an inet_diag_req_v2) and
// the reading of its answer (an inet_diag_msg, or an error). No I/O.
namespace corvane::Core::SockDiag {

inline constexpr uint16_t kTypeByFamily = 20;   // SOCK_DIAG_BY_FAMILY
inline constexpr size_t kRequestBodySize = 56;  // inet_diag_req_v2
inline constexpr size_t kRequestSize = Netlink::kHeaderSize + kRequestBodySize;
inline constexpr size_t kRecordSize = 72;  // inet_diag_msg
inline constexpr size_t kErrorSize = 4;    // the errno word of nlmsgerr
// The most one answer is read from: a record and its attributes.
inline constexpr size_t kMaxAnswerSize = 8192;

// The socket asked for: its own end (`local`) and the end it is connected to.
struct Query {
  uint32_t sequence = 0;
  uint32_t port_id = 0;  // of the asking netlink socket; its answers carry it
  TcpEndpoint local;
  TcpEndpoint remote;
};

std::array<uint8_t, kRequestSize> EncodeRequest(const Query& query);

struct Record {
  uint8_t family = 0;  // AF_INET or AF_INET6
  uint8_t state = 0;   // TCP_ESTABLISHED, TCP_TIME_WAIT, ...
  TcpEndpoint local;
  TcpEndpoint remote;
  uint32_t uid = 0;  // the owner; 0 for a socket in TIME_WAIT, whoever had it
  uint32_t inode = 0;
};

enum class Outcome {
  kRecord,       // the kernel described the socket asked for
  kKernelError,  // it answered an error (ENOENT: no such socket, or no TCP diagnostics)
  kUnusable,     // its answer is short, of another family or of another socket
  kNothing,      // no message of this query in the datagram
};

struct Answer {
  Outcome outcome = Outcome::kNothing;
  int error = 0;  // positive errno, with kKernelError
  Record record;  // with kRecord
};

// Reads one datagram of the answer to `query`. Messages of other requests
// are passed over; the first error or record of this one decides. A datagram
// past kMaxAnswerSize is read as nothing.
Answer ParseAnswer(const uint8_t* data, size_t size, const Query& query);

}  // namespace corvane::Core::SockDiag
