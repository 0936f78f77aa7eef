/*
 * Checks packets read from a device link and passes their contents to a Sink. Handle tests the
 * header limit and the body size, then HandlePacket switches on the type; a numbered packet goes
 * through HandleNumbered and back into HandlePacket for the packet inside it. IRP bodies pass
 * through Open for deciphering and decompression, then HandleIrp turns them into records. A
 * protocol violation returns false all the way up to the caller of Handle. The key sits behind a
 * mutex and the largest body size is atomic, so both can be used while a packet is being handled.
 */
#include "usb/devices/link_receiver.h"

#include <cstring>

#include "core/logging.h"
#include "usb/devices/link_packet.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"

namespace corvane::USB {

namespace le = tilo::le;

#define UT_LOG() CV_LOGGER(5).Tag(tag_)

namespace {

// Decompressed records up to this size are copied into storage with room.
constexpr std::size_t kRoomyCopyLimit = 4096;

tilo::buffer Roomy(const tilo::buffer& plain) {
  tilo::buffer out = tilo::alloc_buffer_with_room(Link::kFramingRoom, plain.size());
  std::memcpy(out.data(), plain.data(), plain.size());
  return out;
}

}  // namespace

LinkReceiver::Sink::~Sink() = default;

LinkReceiver::LinkReceiver(std::string tag, Sink& sink) : tag_(std::move(tag)), sink_(sink) {}

// The copy is made before the lock is taken, and the stored vector is replaced, not changed. A
// packet that Open is deciphering keeps the old key alive through its own shared_ptr.
void LinkReceiver::SetKey(const std::vector<unsigned char>& key) {
  auto copy = std::make_shared<const std::vector<unsigned char>>(key);
  std::lock_guard<std::mutex> lock(keyMutex_);
  key_ = std::move(copy);
}

bool LinkReceiver::HasKey() const {
  std::lock_guard<std::mutex> lock(keyMutex_);
  return key_ && !key_->empty();
}

unsigned LinkReceiver::LargestIrpBody() const { return largestIrpBody_.load(); }

// Logs and returns false, so a failed check can end in one return statement. Closing the link is
// left to whoever called Handle.
bool LinkReceiver::ForceDisconnect() {
  UT_LOG().Debug("error during handling incoming packet - force disconnect");
  return false;
}

// Numbered packets have a limit of their own. A zero or negative length passes here and counts as
// no body in HandlePacket.
bool LinkReceiver::CheckHeader(std::uint32_t typeWord, std::int32_t length) {
  const std::int64_t limit =
      (typeWord & Link::kTypeMask) == Link::kNumbered ? Link::kMaxNumberedBody : Link::kMaxBody;
  if (length > limit) {
    UT_LOG().Error("Packet length %d above the limit of %lld bytes (type 0x%x)", length,
                   static_cast<long long>(limit), typeWord);
    return ForceDisconnect();
  }
  return true;
}

bool LinkReceiver::Handle(std::uint32_t typeWord, std::int32_t length, tilo::buffer body) {
  if (!CheckHeader(typeWord, length)) return false;
  if (length > 0 && body.size() < static_cast<std::size_t>(length)) {
    UT_LOG().Error("Packet body of %zu bytes shorter than its length %d", body.size(), length);
    return ForceDisconnect();
  }
  return HandlePacket(typeWord, length, body, 0, false);
}

// Leaves plain empty when the body was not compressed; HandlePacket relies on that to choose
// between plain and body. Deciphering comes first, because the compressed bytes are what was
// enciphered.
bool LinkReceiver::Open(std::uint32_t typeWord, tilo::buffer& body, std::size_t offset,
                        std::size_t length, tilo::buffer& plain) {
  if (typeWord & Link::kCipherBit) {
    std::shared_ptr<const std::vector<unsigned char>> key;
    {
      std::lock_guard<std::mutex> lock(keyMutex_);
      key = key_;
    }
    if (!key || key->empty()) {
      UT_LOG().Error("Enciphered packet (0x%x) on a link without key", typeWord);
      return false;
    }
    Link::Cipher(*key, body.data() + offset, length);
  }
  if ((typeWord & Link::kCompressedBit) && (typeWord & (Link::kLz4Bit | Link::kZlibBit))) {
    // LZ4 wins if both kind bits are set.
    const tilo::ECompr kind = (typeWord & Link::kLz4Bit) ? tilo::kComprLz4 : tilo::kComprZlib;
    // The compressed bytes alone, where they lie.
    tilo::buffer compressed = std::move(body);
    // Dropping the front first makes length count from the packet's own first byte.
    compressed.drop_front(offset);
    compressed.resize_for_overwrite(length);
    unsigned retries = 0;
    plain = tilo::uncompress(kind, compressed, largestIrpBody_.load(), retries);
    // An empty result has to be a failure, since an empty plain would send HandlePacket to the
    // body that was just moved from.
    if (plain.empty()) {
      UT_LOG().Error("Failed to decompress packet (0x%x) of %zu bytes", typeWord, length);
      return false;
    }
  }
  return true;
}

bool LinkReceiver::HandlePacket(std::uint32_t typeWord, std::int32_t length, tilo::buffer& body,
                                std::size_t offset, bool inner) {
  const std::uint32_t type = typeWord & Link::kTypeMask;
  const bool hasBody = length > 0;
  switch (type) {
    case Link::kIrpRequest:
    case Link::kIrpReply: {
      if (!hasBody) {
        UT_LOG().Error("Irp packet size error");
        return ForceDisconnect();
      }
      const auto bodyLength = static_cast<std::size_t>(length);
      tilo::buffer plain;
      if (!Open(typeWord, body, offset, bodyLength, plain)) return ForceDisconnect();
      if (!plain.empty()) {
        // A small record (a request whose answer may grow in its data part)
        // moves into storage with room in front, so that its answer becomes
        // a packet, framed and numbered, where it lies.
        if (plain.size() <= kRoomyCopyLimit) plain = Roomy(plain);
        const std::size_t plainLength = plain.size();
        return HandleIrp(typeWord, std::move(plain), 0, plainLength);
      }
      return HandleIrp(typeWord, std::move(body), offset, bodyLength);
    }
    case Link::kReset:
      if (hasBody) {
        UT_LOG().Error("Reset packet size error");
        return ForceDisconnect();
      }
      sink_.HandleReset();
      return true;
    case Link::kSetCompression:
      if (hasBody) {
        UT_LOG().Error("SetCompress packet size error");
        return ForceDisconnect();
      }
      sink_.HandleSetCompression(Link::KindFromWord(typeWord));
      return true;
    case Link::kNumbered:
      if (!hasBody) {
        UT_LOG().Error("Numbered packet size error");
        return ForceDisconnect();
      }
      // The flag is true only in the call made by HandleNumbered, so nesting ends after one level.
      if (inner) {
        UT_LOG().Error("we don't allow recursive numbered parcel");
        return ForceDisconnect();
      }
      return HandleNumbered(length, body);
    case Link::kAck:
      if (!hasBody) {
        UT_LOG().Error("Numbered ack size error");
        return ForceDisconnect();
      }
      if (inner) {
        UT_LOG().Error("we don't allow numbered ack");
        return ForceDisconnect();
      }
      return HandleAck(length, body.data() + offset);
    default:
      UT_LOG().Error("Unknown packet type (0x%x) received.", typeWord);
      return ForceDisconnect();
  }
}

bool LinkReceiver::HandleIrp(std::uint32_t typeWord, tilo::buffer body, std::size_t offset,
                             std::size_t length) {
  // Raises the maximum without a lock. A failed exchange reloads largest, so the loop ends once
  // another thread has stored a value at least as big, and the maximum never falls.
  unsigned largest = largestIrpBody_.load();
  while (length > largest &&
         !largestIrpBody_.compare_exchange_weak(largest, static_cast<unsigned>(length))) {
  }
  // Bytes past the packet (a caller's longer buffer) are no part of it.
  if (body.size() > offset + length) body.resize_for_overwrite(offset + length);
  std::shared_ptr<WUNP_in> record = tilo::read_network_record(std::move(body), offset);
  if (!record) {
    UT_LOG().Error("Irp packet (0x%x) of %zu bytes is shorter than a record: dropped", typeWord,
                   length);
    // Returning true keeps the link up: a short record costs only itself.
    return true;
  }
  sink_.DeliverIrp(std::move(record));
  return true;
}

bool LinkReceiver::HandleNumbered(std::int32_t length, tilo::buffer& body) {
  if (length < static_cast<std::int32_t>(Link::kNumberedOverhead)) {
    UT_LOG().Error("wrong size");
    return ForceDisconnect();
  }
  const char* bytes = body.data();
  const unsigned long long number = le::get64(bytes, 0);
  if (number == 0) {
    UT_LOG().Error("we don't expect number 0");
    return ForceDisconnect();
  }
  // The number is registered and acknowledged before the inner header is checked. A repeat is
  // acknowledged again, as the sender may have missed the first ack, but it stops here and is not
  // delivered twice.
  const bool fresh = received_.RegisterPacket(number);
  sink_.WriteAck(number);
  if (!fresh) return true;
  const std::uint32_t innerType = le::get32(bytes, 8);
  const std::int32_t innerLength = static_cast<std::int32_t>(le::get32(bytes, 12));
  // What is left after the overhead must match the inner length exactly: with 100 bytes beyond it,
  // innerLength has to be 100. A negative innerLength can't match, because tail is at least 0.
  const std::int32_t tail = length - static_cast<std::int32_t>(Link::kNumberedOverhead);
  if (innerLength != tail) {
    UT_LOG().Error(
        "numbered packet %llu has wrong tail size (tail packet type %x expected tail size %d "
        "but actual %d)",
        number, innerType, innerLength, tail);
    return ForceDisconnect();
  }
  return HandlePacket(innerType, innerLength, body, Link::kNumberedOverhead, true);
}

bool LinkReceiver::HandleAck(std::int32_t length, const char* body) {
  // The body is a run of 8-byte numbers, at least one: 24 bytes give offsets 0, 8 and 16, while 20
  // bytes are refused.
  if (length < 8 || length % 8 != 0) {
    UT_LOG().Error("wrong size");
    return ForceDisconnect();
  }
  for (std::int32_t offset = 0; offset < length; offset += 8) {
    const unsigned long long number = le::get64(body, static_cast<std::size_t>(offset));
    // Numbers ahead of a zero have already reached the sink when the packet is refused.
    if (number == 0) {
      UT_LOG().Error("we don't expect number 0");
      return ForceDisconnect();
    }
    sink_.Acknowledged(number);
  }
  return true;
}

}  // namespace corvane::USB
