// The receiving half of a USB device link, fed a stream of packets as the
// transport's read loop would: header, body, until a violation stops it.
// The first byte chooses whether the link holds a key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "usb/devices/link_receiver.h"
#include "usb/engine/core/le_bytes.h"

namespace {

class Sink final : public corvane::USB::LinkReceiver::Sink {
 public:
  void DeliverIrp(std::shared_ptr<WUNP_in> record) override {
    // The engine reads the whole record at once.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < record->Data.size(); ++i) sum ^= record->Data.bytes()[i];
    if (record->Irp == 0xFFFFFFFFu && sum == 0x5A) seen_ = !seen_;
  }
  void HandleReset() override {}
  bool seen_ = false;
  void HandleSetCompression(tilo::ECompr kind) override {
    if (kind != tilo::kComprNone && kind != tilo::kComprZlib && kind != tilo::kComprLz4)
      __builtin_trap();
  }
  void WriteAck(unsigned long long number) override {
    if (number == 0) __builtin_trap();
  }
  void Acknowledged(unsigned long long number) override {
    if (number == 0) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Sink sink;
  corvane::USB::LinkReceiver receiver("conn_id:1", sink);
  if (data[0] & 1) receiver.SetKey({0x6b, 0x65, 0x79});
  std::size_t at = 1;
  while (size - at >= 8) {
    const std::uint32_t typeWord = tilo::le::get32(data + at, 0);
    const std::int32_t length = static_cast<std::int32_t>(tilo::le::get32(data + at, 4));
    at += 8;
    if (!receiver.CheckHeader(typeWord, length)) break;
    tilo::buffer body;
    if (length > 0) {
      if (size - at < static_cast<std::size_t>(length)) break;
      body.assign(data + at, static_cast<std::size_t>(length));
      at += static_cast<std::size_t>(length);
    }
    if (!receiver.Handle(typeWord, length, body)) break;
  }
  return 0;
}
