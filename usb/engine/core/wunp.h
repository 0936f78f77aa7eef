#pragma once

#include <linux/usbdevice_fs.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/packet.h"

// One forwarded driver request: the fields of a Windows IRP and its current
// stack location, and a data part (a Windows URB, an IOCTL or plug-and-play
// buffer, or a bus-interface call record). On the wire it is a 96-byte header
// after the 8-byte packet header, then the data part; see wunp.cpp for the
// offsets.
struct WUNP_common {
  static constexpr std::size_t kHeaderSize = 96;
  static constexpr std::size_t kPacketOverhead = tilo::DataHeader::kSize + kHeaderSize;

  // IRP major functions carried by the link (255 is a bus-interface call).
  static constexpr std::uint8_t kMajorDeviceControl = 14;
  static constexpr std::uint8_t kMajorInternalDeviceControl = 15;
  static constexpr std::uint8_t kMajorPnp = 27;
  static constexpr std::uint8_t kMajorBusInterface = 255;

  WUNP_common() = default;
  WUNP_common(const WUNP_common&) = default;
  WUNP_common& operator=(const WUNP_common&) = default;
  virtual ~WUNP_common() = default;

  std::uint32_t TotalLength = 0;   // as read; the writer computes its own
  std::uint32_t TotalLength2 = 0;  // as read; the writer computes its own
  bool Opaque = false;
  bool X64 = false;
  bool Bit1 = false;
  bool NoReply = false;
  bool Stream = false;
  std::uint32_t Irp = 0;
  std::int32_t Status = 0;
  std::array<std::uint32_t, 2> Information{};  // low, high
  std::uint32_t Cancel = 0;
  std::uint8_t MajorFunction = 0;
  std::uint8_t MinorFunction = 0;
  // Four 64-bit slots, low half first; slot 2 holds IoControlCode.
  std::array<std::uint32_t, 8> Parameters{};
  tilo::buffer Data;

  std::uint64_t information() const {
    return Information[0] | (static_cast<std::uint64_t>(Information[1]) << 32);
  }
  void setInformation(std::uint64_t value) {
    Information[0] = static_cast<std::uint32_t>(value);
    Information[1] = static_cast<std::uint32_t>(value >> 32);
  }
  std::uint32_t IoControlCode() const { return Parameters[4]; }
  void setIoControlCode(std::uint32_t code) { Parameters[4] = code; }
};

// A record as received. Records made with `new` come from a process-wide pool
// that grows as needed and never gives memory back, so a steady stream of
// requests allocates nothing once it has grown.
struct WUNP_in : WUNP_common {
  using CompletionFn = std::function<std::shared_ptr<WUNP_in>(WUNP_in&)>;

  WUNP_in();
  // With room for `dataCapacity` bytes of data; with 0 the data buffer is
  // taken when first used.
  explicit WUNP_in(std::size_t dataCapacity);
  ~WUNP_in() override;

  // A usbfs URB while the request is on the device; empty otherwise.
  tilo::buffer Urb;
  // Builds the answer once the usbfs URB completes.
  CompletionFn Completion;

  // A zero-filled usbfs URB with room for `numberOfPackets` isochronous
  // packet descriptors (negative counts as 0).
  usbdevfs_urb* initURB(int numberOfPackets);
  // The usbfs URB, or null when there is none.
  usbdevfs_urb* getURB();
  // Zero status and information, empty data and URB (storage kept), no
  // completion.
  void clear();
  // Fresh empty data and URB buffers; whoever holds the old ones keeps them.
  void detach();
  // Runs and drops the completion; empty when there was none.
  std::shared_ptr<WUNP_in> postComplete();

  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size);
};

namespace tilo {

// One complete engine packet holding the record: type 0 (request) or 1
// (reply). With a compression kind and a payload of at least 160 bytes the
// payload is offered to the compressor; on success the compressed packet is
// returned and `uncompressedLength` set to the plain payload size, on
// failure it is set to 0xFFFFFFFF and the plain packet returned. Otherwise
// `uncompressedLength` is left alone.
buffer make_network_packet(unsigned& uncompressedLength, const WUNP_common& record,
                           ECompr compression, bool isRequest);

// The same, for a record whose data nothing reads afterwards: when the record
// holds the only reference to its data and room for the headers lies in
// front of it (a received packet's headers, kept while the data grew), the
// data becomes the packet without a copy and the record's Data is left
// empty. Otherwise as make_network_packet.
buffer take_network_packet(unsigned& uncompressedLength, WUNP_common& record, ECompr compression,
                           bool isRequest);

// Room left dropped in front of a packet that start_network_packet (and so
// make_network_packet) makes: a link can put its own framing there (a
// number and the header it covers) instead of copying the packet.
inline constexpr std::size_t kPacketFrontRoom = 24;

// The two halves of make_network_packet, for callers that write the data
// part straight into the packet: a packet of 104 + `dataLength` bytes whose
// headers describe `record` (its own Data is not looked at) and whose data
// part, at kPacketOverhead, is left for the caller to fill completely.
buffer start_network_packet(const WUNP_common& record, std::size_t dataLength, bool isRequest);
// start_network_packet in the storage of `data`, whose bytes stay where
// they are as the tail of the data part: the headers and `front` further
// bytes, left for the caller to fill completely, go into the room dropped
// in front of them. `data` is left empty. Empty, and `data` as it was, when
// someone else holds `data` or the room is missing.
buffer wrap_network_packet(buffer& data, const WUNP_common& record, std::size_t front,
                           bool isRequest);
// Compression as make_network_packet applies it, to a packet made by
// start_network_packet or wrap_network_packet and filled.
buffer finish_network_packet(unsigned& uncompressedLength, buffer packet, ECompr compression);

// Reads a record from a plain (deciphered, decompressed) packet payload: the
// bytes after the 8-byte packet header. Null when the payload is shorter than
// the 96-byte header. NoReply and Stream are always delivered clear, and the
// data part is the smaller of the declared length and the bytes present.
std::shared_ptr<WUNP_in> read_network_record(const void* payload, std::size_t length);
// The same from the payload that starts `offset` bytes into `packet`. When
// the caller held the only reference, the record takes the packet's storage
// over as its data part instead of copying it.
std::shared_ptr<WUNP_in> read_network_record(buffer packet, std::size_t offset);

// The bus-interface call record at the start of the data part, or null when
// the data part is shorter than 48 bytes.
std::uint8_t* getFuncInterface(WUNP_common& record);
inline constexpr std::size_t kFuncInterfaceSize = 48;

}  // namespace tilo
