#pragma once

// The records of the virtual host controller's character device, encoded and
// decoded byte by byte (little-endian, explicit offsets) so that the layouts
// hold on every host whatever its struct packing.
//
// The data-request and give-back records carry user-space addresses. Their
// original forms hold 32-bit pointers (24 and 32 bytes), which cannot carry an
// x86_64 address, so both come in two widths: the 32-bit forms and widened
// 64-bit forms with 64-bit pointer fields (32 and 40 bytes) under their own
// ioctl codes. A process uses the width of its own pointers (kNativeWidth).
// The other records hold no pointers and have one form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vhci::wire {

enum class Width { k32, k64 };
inline constexpr Width kNativeWidth = sizeof(void*) == 4 ? Width::k32 : Width::k64;

// Linux ioctl numbers: direction (bit 30 write, bit 31 read), size, type, number.
constexpr std::uint32_t ioctlCode(bool read, bool write, std::uint32_t number, std::uint32_t size) {
  return (read ? 0x80000000u : 0u) | (write ? 0x40000000u : 0u) | (size << 16) | (0x8Au << 8) |
         number;
}

inline constexpr std::size_t kRegistrationSize = 36;
inline constexpr std::size_t kPortStatusSize = 8;
inline constexpr std::size_t kWorkItemSize = 40;
inline constexpr std::size_t kDataRequestSize32 = 24;
inline constexpr std::size_t kDataRequestSize64 = 32;
inline constexpr std::size_t kGiveBackSize32 = 32;
inline constexpr std::size_t kGiveBackSize64 = 40;
inline constexpr std::size_t kIsoEntrySize = 8;
inline constexpr std::size_t kBusIdSize = 20;
// The largest record, for callers that keep one buffer for any of them.
inline constexpr std::size_t kMaxRecordSize = 40;

inline constexpr std::uint32_t kRegister = ioctlCode(true, true, 0, kRegistrationSize);
inline constexpr std::uint32_t kPortState = ioctlCode(false, true, 1, kPortStatusSize);
inline constexpr std::uint32_t kFetchWork = ioctlCode(true, true, 2, kWorkItemSize);
inline constexpr std::uint32_t kGiveBack32 = ioctlCode(false, true, 3, kGiveBackSize32);
inline constexpr std::uint32_t kFetchData32 = ioctlCode(false, true, 4, kDataRequestSize32);
inline constexpr std::uint32_t kGiveBack64 = ioctlCode(false, true, 3, kGiveBackSize64);
inline constexpr std::uint32_t kFetchData64 = ioctlCode(false, true, 4, kDataRequestSize64);
static_assert(kRegister == 0xC0248A00u && kPortState == 0x40088A01u && kFetchWork == 0xC0288A02u &&
              kGiveBack32 == 0x40208A03u && kFetchData32 == 0x40188A04u);
static_assert(kGiveBack64 == 0x40288A03u && kFetchData64 == 0x40208A04u);

constexpr std::uint32_t giveBackCode(Width w) { return w == Width::k32 ? kGiveBack32 : kGiveBack64; }
constexpr std::uint32_t fetchDataCode(Width w) { return w == Width::k32 ? kFetchData32 : kFetchData64; }
constexpr std::size_t giveBackSize(Width w) { return w == Width::k32 ? kGiveBackSize32 : kGiveBackSize64; }
constexpr std::size_t dataRequestSize(Width w) {
  return w == Width::k32 ? kDataRequestSize32 : kDataRequestSize64;
}
// Size of the record an ioctl code carries (bits 16-29).
constexpr std::size_t recordSize(std::uint32_t code) { return (code >> 16) & 0x3FFF; }

// Port status and change bits (hub port status of USB 2.0).
enum PortStatusBit : std::uint16_t {
  kConnection = 0x0001,
  kEnable = 0x0002,
  kSuspend = 0x0004,
  kOvercurrent = 0x0008,
  kReset = 0x0010,
  kPower = 0x0100,
  kLowSpeed = 0x0200,
  kHighSpeed = 0x0400,
};
enum PortChangeBit : std::uint16_t {
  kCConnection = 0x0001,
  kCEnable = 0x0002,
  kCSuspend = 0x0004,
  kCOvercurrent = 0x0008,
  kCReset = 0x0010,
};
enum PortFlag : std::uint8_t { kFlagResuming = 0x01, kFlagSuperSpeed = 0x02 };

enum WorkKind : std::uint8_t { kWorkPort = 0, kWorkUrb = 1, kWorkCancel = 2 };

enum UrbFlag : std::uint16_t { kShortNotOk = 0x0001, kIsoAsap = 0x0002, kZeroPacket = 0x0040 };

struct Registration {
  std::int32_t dev_id = 0;
  std::int32_t busnum = 0;
  std::int32_t busnum2 = 0;
  std::array<char, kBusIdSize> bus_id{};
  std::uint8_t port_count = 0;
  bool operator==(const Registration&) const = default;
};

struct PortStatus {
  std::uint16_t status = 0;
  std::uint16_t change = 0;
  std::uint8_t index = 0;
  std::uint8_t flags = 0;
  bool operator==(const PortStatus&) const = default;
};

struct UrbDescription {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
  std::int32_t buffer_length = 0;
  std::int32_t interval = 0;
  std::int32_t packet_count = 0;
  std::uint16_t flags = 0;
  std::uint16_t busnum = 0;
  std::uint8_t devadr = 0;
  std::uint8_t epadr = 0;
  std::uint8_t type = 0;
  bool operator==(const UrbDescription&) const = default;
};

// The body holds the port status for kind 0 and the URB description for
// kind 1; a cancel item carries only the handle. Decoding reads both views of
// the body; the kind says which one is meant.
struct WorkItem {
  std::uint64_t handle = 0;
  PortStatus port;
  UrbDescription urb;
  std::int16_t timeout = 0;
  std::uint8_t kind = 0;
};

struct DataRequest {
  std::uint64_t handle = 0;
  std::uint64_t buffer = 0;       // address
  std::uint64_t iso_packets = 0;  // address of packet_count request entries
  std::int32_t buffer_length = 0;
  std::int32_t packet_count = 0;
  bool operator==(const DataRequest&) const = default;
};

struct GiveBack {
  std::uint64_t handle = 0;
  std::uint64_t buffer = 0;       // address, IN data only
  std::uint64_t iso_packets = 0;  // address of packet_count result entries
  std::int32_t status = 0;
  std::int32_t buffer_actual = 0;
  std::int32_t packet_count = 0;
  std::int32_t error_count = 0;
  bool operator==(const GiveBack&) const = default;
};

// One entry of the packet array of a data request (written by the kernel).
struct IsoRequestEntry {
  std::uint32_t offset = 0;
  std::uint32_t packet_length = 0;
  bool operator==(const IsoRequestEntry&) const = default;
};

// One entry of the packet array of a give-back (read by the kernel).
struct IsoResultEntry {
  std::uint32_t actual_length = 0;
  std::int32_t status = 0;
  bool operator==(const IsoResultEntry&) const = default;
};

using Bytes = std::span<std::uint8_t>;
using ConstBytes = std::span<const std::uint8_t>;

// Writers need a span of exactly the record's size and fill all of it
// (reserved bytes 0); readers need exactly the record's size. Both answer
// false otherwise. A 32-bit record cannot hold an address above 4 GiB: the
// writer refuses it.
bool write(const Registration& r, Bytes out);
bool read(ConstBytes in, Registration& r);
bool write(const PortStatus& p, Bytes out);
bool read(ConstBytes in, PortStatus& p);
bool write(const WorkItem& w, Bytes out);
bool read(ConstBytes in, WorkItem& w);
bool write(const DataRequest& d, Width width, Bytes out);
bool read(ConstBytes in, Width width, DataRequest& d);
bool write(const GiveBack& g, Width width, Bytes out);
bool read(ConstBytes in, Width width, GiveBack& g);
void write(const IsoRequestEntry& e, std::span<std::uint8_t, kIsoEntrySize> out);
IsoRequestEntry readIsoRequest(std::span<const std::uint8_t, kIsoEntrySize> in);
void write(const IsoResultEntry& e, std::span<std::uint8_t, kIsoEntrySize> out);
IsoResultEntry readIsoResult(std::span<const std::uint8_t, kIsoEntrySize> in);

}  // namespace vhci::wire
