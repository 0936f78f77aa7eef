/*
 * Manages the life of I/O records and converts them to and from network packets. Outgoing, a
 * packet is built by copying the record's data or, when the buffer has a single owner and room in
 * front, by writing the headers before the data in place; it may then be compressed. Incoming, the
 * fixed little-endian header is decoded and the data is either copied or taken over from the
 * packet buffer. Incoming data keeps headroom in front, so that an answer can go out in the same
 * memory. Buffer ownership therefore decides which path runs.
 */
#include "usb/engine/core/wunp.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/pooled_allocator.h"

// Offsets of the record header, from the first byte after the packet header.
namespace {

// These offsets are the wire format shared with the peer, so they must not follow changes in the
// record's C++ layout. The asserts below tie the parameters and the data length to the 96-byte
// header.
constexpr std::size_t kTotalLength = 0;
constexpr std::size_t kTotalLength2 = 4;
constexpr std::size_t kOpaque = 8;
constexpr std::size_t kFlags = 16;
constexpr std::size_t kIrp = 20;
constexpr std::size_t kStatus = 24;
constexpr std::size_t kInformation = 32;
constexpr std::size_t kCancel = 40;
constexpr std::size_t kMajorFunction = 48;
constexpr std::size_t kMinorFunction = 49;
constexpr std::size_t kParameters = 56;
constexpr std::size_t kDataLength = 88;
static_assert(kDataLength + 4 + 4 == WUNP_common::kHeaderSize);
static_assert(kParameters + 8 * 4 == kDataLength);

constexpr std::uint8_t kFlagX64 = 0x01;
constexpr std::uint8_t kFlagBit1 = 0x02;
constexpr std::uint8_t kFlagNoReply = 0x04;
constexpr std::uint8_t kFlagStream = 0x10;

// The packet's length words are 32 bits; no record comes near this.
constexpr std::uint64_t kMaxDataLength = 0xFFFFFFFFull - WUNP_common::kPacketOverhead;

// An empty type that only serves to give the record pools a type of their own.
struct RecordPoolTag {};
using RecordPool = tilo::BlockPool<RecordPoolTag, sizeof(WUNP_in)>;

constexpr bool kUsePool = tilo::kPoolAllocations;

// Whole shared-pointer blocks (count and record in one), so that a received
// record costs no heap allocation once the pool has grown.
template <typename T>
using SharedRecordAllocator = tilo::PooledAllocator<T, RecordPoolTag>;

}  // namespace

// The URB buffer is taken from the cache when initURB first needs it: most
// records never carry one.
WUNP_in::WUNP_in() { Data = tilo::alloc_buffer_data(); }

// A capacity of 0 leaves Data without a buffer, for callers that put their own in right away.
WUNP_in::WUNP_in(std::size_t dataCapacity) {
  if (dataCapacity != 0) Data = tilo::alloc_buffer_data(dataCapacity);
}

// The callback goes first, so that whatever it captured is released while the buffers still exist.
WUNP_in::~WUNP_in() {
  Completion = nullptr;
  Urb = tilo::buffer();
  Data = tilo::buffer();
}

usbdevfs_urb* WUNP_in::initURB(int numberOfPackets) {
  // A negative packet count is treated as 0. The isochronous descriptors lie directly behind the
  // usbdevfs_urb, so one buffer holds both, and its size must match number_of_packets.
  const std::size_t packets = numberOfPackets > 0 ? static_cast<std::size_t>(numberOfPackets) : 0;
  Urb.assign(nullptr, sizeof(usbdevfs_urb) + packets * sizeof(usbdevfs_iso_packet_desc));
  auto* urb = reinterpret_cast<usbdevfs_urb*>(Urb.data());
  urb->number_of_packets = static_cast<int>(packets);
  return urb;
}

// Null until initURB has made the buffer large enough. The pointer leads into Urb, so it is good
// only until that buffer is changed.
usbdevfs_urb* WUNP_in::getURB() {
  if (Urb.size() < sizeof(usbdevfs_urb)) return nullptr;
  return reinterpret_cast<usbdevfs_urb*>(Urb.data());
}

// Empties the buffers and resets the result fields, but leaves the request fields, such as Irp and
// Parameters, as they are.
void WUNP_in::clear() {
  Status = 0;
  setInformation(0);
  Data.clear();
  Urb.clear();
  Completion = nullptr;
}

// Unlike clear, this replaces the buffer handles instead of emptying them, and leaves Status and
// Information alone.
void WUNP_in::detach() {
  Data = tilo::alloc_buffer_data();
  Urb = tilo::buffer();
  Completion = nullptr;
}

std::shared_ptr<WUNP_in> WUNP_in::postComplete() {
  if (!Completion) return nullptr;
  // The callback is moved out and the member nulled before the call, so it runs at most once, even
  // if it calls back into this record, and it may install a new one. Without a callback the result
  // is null.
  CompletionFn completion = std::move(Completion);
  Completion = nullptr;
  return completion(*this);
}

void* WUNP_in::operator new(std::size_t size) {
  // A derived class of another size would not fit the pool's blocks, so it uses the global heap.
  // operator delete must make the same test, or memory would go back to the wrong allocator.
  if (!kUsePool || size != sizeof(WUNP_in)) return ::operator new(size);
  return RecordPool::allocate();
}

void WUNP_in::operator delete(void* p, std::size_t size) {
  if (p == nullptr) return;
  if (!kUsePool || size != sizeof(WUNP_in)) {
    ::operator delete(p);
    return;
  }
  RecordPool::deallocate(p);
}

namespace tilo {

namespace {

// The packet header and the 96-byte record header at `out`, for a data part
// of `n` bytes (at most kMaxDataLength).
void writeHeaders(char* const out, const WUNP_common& record, std::uint64_t n, bool isRequest) {
  // The two lengths differ: payload counts the record header and data, total adds the packet
  // header as well. For 8 data bytes payload is 104.
  const auto payload = static_cast<std::uint32_t>(WUNP_common::kHeaderSize + n);
  const auto total = static_cast<std::uint32_t>(WUNP_common::kPacketOverhead + n);
  DataHeader{isRequest ? kIrpRequest : kIrpReply, payload}.write(out);

  char* const h = out + DataHeader::kSize;
  // Buffers are not cleared beforehand, so the gaps between the fields would otherwise send old
  // memory contents.
  std::memset(h, 0, WUNP_common::kHeaderSize);
  le::put32(h, kTotalLength, total);
  le::put32(h, kTotalLength2, total);
  // Only whether Opaque is set crosses the wire, as 1 or 0.
  le::put32(h, kOpaque, record.Opaque ? 1 : 0);
  std::uint8_t flags = 0;
  if (record.X64) flags |= kFlagX64;
  if (record.Bit1) flags |= kFlagBit1;
  if (record.NoReply) flags |= kFlagNoReply;
  if (record.Stream) flags |= kFlagStream;
  h[kFlags] = static_cast<char>(flags);
  le::put32(h, kIrp, record.Irp);
  le::put32(h, kStatus, static_cast<std::uint32_t>(record.Status));
  le::put32(h, kInformation, record.Information[0]);
  le::put32(h, kInformation + 4, record.Information[1]);
  le::put32(h, kCancel, record.Cancel);
  h[kMajorFunction] = static_cast<char>(record.MajorFunction);
  h[kMinorFunction] = static_cast<char>(record.MinorFunction);
  for (std::size_t i = 0; i < record.Parameters.size(); ++i) {
    le::put32(h, kParameters + 4 * i, record.Parameters[i]);
  }
  // The length comes from the parameter and not from record.Data, which callers may already have
  // moved away.
  le::put32(h, kDataLength, static_cast<std::uint32_t>(n));
}

}  // namespace

buffer start_network_packet(const WUNP_common& record, std::size_t dataLength, bool isRequest) {
  const std::uint64_t n = dataLength;
  // Past this limit the 32-bit length words would wrap, so the function throws before allocating.
  if (n > kMaxDataLength) throw std::length_error("IRP record data too large");
  const auto total = static_cast<std::size_t>(WUNP_common::kPacketOverhead + n);
  // The data part is the caller's to write: only the headers are set here,
  // every reserved byte among them explicitly 0.
  buffer packet = alloc_buffer_with_room(kPacketFrontRoom, total);
  writeHeaders(packet.data(), record, n, isRequest);
  return packet;
}

// Turns data into a packet in place, with `front` extra bytes between the headers and the old data
// that are not written here. An empty result means it could not be done in place.
buffer wrap_network_packet(buffer& data, const WUNP_common& record, std::size_t front,
                           bool isRequest) {
  const std::uint64_t n = static_cast<std::uint64_t>(front) + data.size();
  // The order matters: with another owner the front must stay untouched, as the bytes there may be
  // in use, and restore_front comes last because it changes the buffer.
  if (data.use_count() != 1 || n > kMaxDataLength ||
      !data.restore_front(WUNP_common::kPacketOverhead + front)) {
    return {};
  }
  buffer packet = std::move(data);
  writeHeaders(packet.data(), record, n, isRequest);
  return packet;
}

// uncompressedLength is left alone when compression is off or the payload is below the threshold,
// so callers must set it beforehand. It becomes the original payload length after compression, or
// 0xFFFFFFFF when compression was tried but gave nothing.
buffer finish_network_packet(unsigned& uncompressedLength, buffer packet, ECompr compression) {
  if (compression == kComprNone || packet.size() < DataHeader::kSize) return packet;
  const DataHeader header = DataHeader::read(packet.data());
  if (header.length < kCompressionThreshold) return packet;
  buffer compressed = compress(compression, &header, packet.data() + DataHeader::kSize, header.length);
  if (!compressed.empty()) {
    uncompressedLength = header.length;
    return compressed;
  }
  uncompressedLength = 0xFFFFFFFFu;
  return packet;
}

// Copies the data, so the record stays usable afterwards.
buffer make_network_packet(unsigned& uncompressedLength, const WUNP_common& record,
                           ECompr compression, bool isRequest) {
  const std::size_t n = record.Data.size();
  buffer packet = start_network_packet(record, n, isRequest);
  if (n != 0) std::memcpy(packet.data() + WUNP_common::kPacketOverhead, record.Data.data(), n);
  return finish_network_packet(uncompressedLength, std::move(packet), compression);
}

// Spares the copy when it can: the record then gives up its Data, and callers must not rely on it
// afterwards. In the other cases make_network_packet copies, or throws when the data is too large.
buffer take_network_packet(unsigned& uncompressedLength, WUNP_common& record, ECompr compression,
                           bool isRequest) {
  buffer& data = record.Data;
  const std::uint64_t n = data.size();
  if (data.use_count() != 1 || n > kMaxDataLength ||
      !data.restore_front(WUNP_common::kPacketOverhead)) {
    return make_network_packet(uncompressedLength, record, compression, isRequest);
  }
  buffer packet = std::move(data);
  writeHeaders(packet.data(), record, n, isRequest);
  return finish_network_packet(uncompressedLength, std::move(packet), compression);
}

namespace {

// The header fields; the data part is the caller's.
void readHeader(WUNP_in& record, const std::uint8_t* h) {
  record.TotalLength = le::get32(h, kTotalLength);
  record.TotalLength2 = le::get32(h, kTotalLength2);
  // Any nonzero bit in the eight bytes counts as set.
  record.Opaque = (le::get32(h, kOpaque) | le::get32(h, kOpaque + 4)) != 0;
  record.X64 = (h[kFlags] & kFlagX64) != 0;
  record.Bit1 = (h[kFlags] & kFlagBit1) != 0;
  // NoReply and Stream are not taken from the flag byte; a received record starts with both off.
  record.NoReply = false;
  record.Stream = false;
  record.Irp = le::get32(h, kIrp);
  record.Status = static_cast<std::int32_t>(le::get32(h, kStatus));
  record.Information[0] = le::get32(h, kInformation);
  record.Information[1] = le::get32(h, kInformation + 4);
  record.Cancel = le::get32(h, kCancel);
  record.MajorFunction = h[kMajorFunction];
  record.MinorFunction = h[kMinorFunction];
  for (std::size_t i = 0; i < record.Parameters.size(); ++i) {
    record.Parameters[i] = le::get32(h, kParameters + 4 * i);
  }
}

std::size_t dataLengthOf(const std::uint8_t* h, std::size_t length) {
  const std::uint64_t declared = le::get32(h, kDataLength);
  // Callers must have checked that length covers the header, or this subtraction would wrap.
  const std::uint64_t present = length - WUNP_common::kHeaderSize;
  // The smaller value wins. With 4 bytes present, a declared 10 gives 4, so no read passes the
  // packet's end; a declared 2 gives 2, and the rest is ignored.
  return static_cast<std::size_t>(declared < present ? declared : present);
}

std::shared_ptr<WUNP_in> makeRecord(std::size_t dataCapacity) {
  // allocate_shared takes its memory from the given allocator, so the class's own operator new is
  // not involved here.
  return std::allocate_shared<WUNP_in>(SharedRecordAllocator<WUNP_in>(), dataCapacity);
}

}  // namespace

// The payload starts at the record header, after the packet header. The bytes are copied, so the
// caller may reuse them once this returns.
std::shared_ptr<WUNP_in> read_network_record(const void* payload, std::size_t length) {
  if (payload == nullptr || length < WUNP_common::kHeaderSize) return nullptr;
  const auto* h = static_cast<const std::uint8_t*>(payload);
  const std::size_t n = dataLengthOf(h, length);
  std::shared_ptr<WUNP_in> record = makeRecord(0);
  readHeader(*record, h);
  // With room for the headers in front, as a record taken over from its
  // packet has: an answer written into the data can become a packet there.
  buffer data = alloc_buffer_data(WUNP_common::kPacketOverhead + n);
  data.resize_for_overwrite(WUNP_common::kPacketOverhead + n);
  data.drop_front(WUNP_common::kPacketOverhead);
  if (n != 0) std::memcpy(data.data(), h + WUNP_common::kHeaderSize, n);
  record->Data = std::move(data);
  return record;
}

std::shared_ptr<WUNP_in> read_network_record(buffer packet, std::size_t offset) {
  // Tested before the subtraction, which would wrap for an offset beyond the packet.
  if (packet.size() < offset) return nullptr;
  const std::size_t length = packet.size() - offset;
  if (length < WUNP_common::kHeaderSize) return nullptr;
  // Shared with someone else: its bytes are theirs too, so they are copied.
  if (packet.use_count() != 1) return read_network_record(packet.data() + offset, length);
  const auto* h = reinterpret_cast<const std::uint8_t*>(packet.data()) + offset;
  const std::size_t n = dataLengthOf(h, length);
  std::shared_ptr<WUNP_in> record = makeRecord(0);
  // The header must be decoded before the buffer is cut and moved, since h points into it.
  readHeader(*record, h);
  packet.drop_front(offset + WUNP_common::kHeaderSize);
  // n is at most what remains after the cut, so this only trims bytes beyond the data.
  packet.resize_for_overwrite(n);
  record->Data = std::move(packet);
  return record;
}

// Null when the data is too short for the whole structure; otherwise the pointer leads into the
// record's Data and lasts only as long as that buffer.
std::uint8_t* getFuncInterface(WUNP_common& record) {
  if (record.Data.size() < kFuncInterfaceSize) return nullptr;
  return reinterpret_cast<std::uint8_t*>(record.Data.data());
}

}  // namespace tilo
