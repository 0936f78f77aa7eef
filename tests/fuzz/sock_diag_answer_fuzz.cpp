// The kernel's answer about one socket decides which local user a control
// client belongs to; no datagram may crash its reader or give a record of
// another socket than the one asked for.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/sock_diag_wire.h"

using namespace corvane::Core;

namespace {

// The first 36 bytes name the socket asked for: each end's 16-byte address
// and 2-byte port.
constexpr size_t kQueryBytes = 36;

void Check(const uint8_t* data, size_t size, const SockDiag::Query& query) {
  const SockDiag::Answer answer = SockDiag::ParseAnswer(data, size, query);
  if (answer.outcome == SockDiag::Outcome::kRecord &&
      (answer.record.local != query.local || answer.record.remote != query.remote))
    __builtin_trap();
  if (answer.outcome == SockDiag::Outcome::kKernelError && answer.error <= 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SockDiag::Query query;
  query.sequence = 1;
  Check(data, size, query);
  if (size < kQueryBytes) return 0;
  std::memcpy(query.local.address.data(), data, 16);
  query.local.port = static_cast<uint16_t>(data[16] << 8 | data[17]);
  std::memcpy(query.remote.address.data(), data + 18, 16);
  query.remote.port = static_cast<uint16_t>(data[34] << 8 | data[35]);
  Check(data + kQueryBytes, size - kQueryBytes, query);
  // The request for it is always whole.
  if (SockDiag::EncodeRequest(query).size() != SockDiag::kRequestSize) __builtin_trap();
  return 0;
}
