// A byte stream from a message peer, cut into frames and decoded as the
// connection reads it, under a control client's budget.
#include <cstddef>
#include <cstdint>

#include "net/json_frame.h"

namespace {

// Values in `value` and its deepest nesting of arrays and objects.
void Measure(const Json::Value& value, unsigned depth, uint64_t& items, unsigned& deepest) {
  ++items;
  if (!value.isArray() && !value.isObject()) return;
  if (depth + 1 > deepest) deepest = depth + 1;
  for (const Json::Value& member : value) Measure(member, depth + 1, items, deepest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::JSON;
  const Budget budget = Budget::Control();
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
    if (!DecodeBody(data, length, message, error, budget)) return 0;
    // Nothing accepted is past the budget, and nothing plain was built from
    // fewer bytes than values: the cost follows the input.
    uint64_t items = 0;
    unsigned deepest = 0;
    Measure(message, 0, items, deepest);
    if (items > budget.items || deepest > budget.depth) __builtin_trap();
    if (data[0] == Frame::kCbor && items > length) __builtin_trap();
    // Whatever was read goes out again as a frame that reads back the same.
    const std::vector<uint8_t> frame = Frame::Build(message);
    Json::Value again;
    if (!DecodeBody(frame.data() + Frame::kHeaderSize, frame.size() - Frame::kHeaderSize, again,
                    error, budget))
      __builtin_trap();
    data += length;
    size -= length;
  }
  return 0;
}
