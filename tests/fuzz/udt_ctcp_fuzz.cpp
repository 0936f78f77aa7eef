// The congestion control of UDT links follows the acknowledgement numbers
// the peer sends. Each 6-byte step: an event byte (even: ACK, odd: time-out),
// the packets in flight, and the ACK number (4 bytes). Whatever the peer
// sends, the window and threshold stay finite and at least 2.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "peers/udt_ctcp.h"

namespace {

class FuzzCTCP : public corvane::Net::UDTCC::CTCP {
 public:
  int flight = 0;
  void Ack(int32_t ack) { onACK(ack); }

 protected:
  int PacketsInFlight() override { return flight; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCTCP cc;
  cc.init();
  for (size_t at = 0; at + 6 <= size; at += 6) {
    cc.flight = data[at + 1] * 64;
    if (data[at] % 2 == 0) {
      int32_t ack = 0;
      std::memcpy(&ack, data + at + 2, sizeof ack);
      cc.Ack(ack);
    } else {
      cc.onTimeout();
    }
    if (!std::isfinite(cc.Window()) || cc.Window() < 2.0 || cc.Threshold() < 2) __builtin_trap();
  }
  return 0;
}
