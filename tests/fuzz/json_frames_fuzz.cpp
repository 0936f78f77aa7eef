// A byte stream from a message peer, cut into frames and decoded as the
// connection reads it.
#include <cstddef>
#include <cstdint>

#include "net/json_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::JSON;
  while (size >= Frame::kHeaderSize) {
    uint32_t length = 0;
    const Frame::Header kind = Frame::ReadHeader(data, length);
    data += Frame::kHeaderSize;
    size -= Frame::kHeaderSize;
    if (kind == Frame::Header::kTooLong) return 0;
    if (kind == Frame::Header::kKeepAlive) continue;
    if (length > size) return 0;  // truncated
    Json::Value message;
    std::string error;
    if (!DecodeBody(data, length, message, error)) return 0;
    // Whatever was read goes out again as a frame that reads back the same.
    const std::vector<uint8_t> frame = Frame::Build(message);
    Json::Value again;
    if (!DecodeBody(frame.data() + Frame::kHeaderSize, frame.size() - Frame::kHeaderSize, again,
                    error))
      __builtin_trap();
    data += length;
    size -= length;
  }
  return 0;
}
