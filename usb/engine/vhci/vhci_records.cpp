/*
 * Converts the controller's records between structs and bytes at fixed offsets, low byte first,
 * whatever the byte order of the host. Records that contain user-space addresses exist in a 32-bit
 * and a 64-bit layout, chosen by a Width argument that shifts the fields behind the addresses.
 * Whole records are accepted only at their exact size, and their writers clear the output first so
 * that bytes no field covers go out as zero. The read and write of a record must keep the same
 * offsets.
 */
#include "usb/engine/vhci/vhci_records.h"

#include <algorithm>
#include <cstring>

namespace vhci::wire {
namespace {

void put8(Bytes b, std::size_t at, std::uint8_t v) { b[at] = v; }
// Low byte first: 0x1234 is stored as 34 12. None of these helpers checks bounds; the callers
// verify the record size beforehand.
void put16(Bytes b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(Bytes b, std::size_t at, std::uint64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t get16(ConstBytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before the shift, so a top byte of 0x80 or more does not shift into the
// sign of an int.
std::uint32_t get32(ConstBytes b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}
std::uint64_t get64(ConstBytes b, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(b[at + i]) << (8 * i);
  return v;
}
// Keeps the bit pattern, so the bytes E0 FF FF FF read back as -32; negative errno values rely on
// this.
std::int32_t gets32(ConstBytes b, std::size_t at) { return static_cast<std::int32_t>(get32(b, at)); }

// Addresses of the 32-bit records sit in 4 bytes, of the 64-bit ones in 8.
bool putAddress(Bytes b, std::size_t at, Width w, std::uint64_t address) {
  if (w == Width::k64) {
    put64(b, at, address);
    return true;
  }
  // An address that needs more than 4 bytes is refused, because cutting it would point the kernel
  // at other memory.
  if (address > 0xFFFFFFFFu) return false;
  put32(b, at, static_cast<std::uint32_t>(address));
  return true;
}
std::uint64_t getAddress(ConstBytes b, std::size_t at, Width w) {
  return w == Width::k64 ? get64(b, at) : get32(b, at);
}
std::size_t addressSize(Width w) { return w == Width::k64 ? 8 : 4; }

// Six bytes, used both as the port status record at offset 0 and inside a work item at offset 8.
void putPort(Bytes b, std::size_t at, const PortStatus& p) {
  put16(b, at, p.status);
  put16(b, at + 2, p.change);
  put8(b, at + 4, p.index);
  put8(b, at + 5, p.flags);
}
PortStatus getPort(ConstBytes b, std::size_t at) {
  PortStatus p;
  p.status = get16(b, at);
  p.change = get16(b, at + 2);
  p.index = b[at + 4];
  p.flags = b[at + 5];
  return p;
}

}  // namespace

// The bus id is copied as raw bytes without regard to a terminator, which is why a reader has to
// bound its length.
bool write(const Registration& r, Bytes out) {
  if (out.size() != kRegistrationSize) return false;
  std::fill(out.begin(), out.end(), 0);
  put32(out, 0, static_cast<std::uint32_t>(r.dev_id));
  put32(out, 4, static_cast<std::uint32_t>(r.busnum));
  put32(out, 8, static_cast<std::uint32_t>(r.busnum2));
  std::memcpy(out.data() + 12, r.bus_id.data(), kBusIdSize);
  put8(out, 32, r.port_count);
  return true;
}

// A wrong size returns before any field is assigned, so the struct keeps its old values; the other
// sized readers do the same.
bool read(ConstBytes in, Registration& r) {
  if (in.size() != kRegistrationSize) return false;
  r.dev_id = gets32(in, 0);
  r.busnum = gets32(in, 4);
  r.busnum2 = gets32(in, 8);
  std::memcpy(r.bus_id.data(), in.data() + 12, kBusIdSize);
  r.port_count = in[32];
  return true;
}

bool write(const PortStatus& p, Bytes out) {
  if (out.size() != kPortStatusSize) return false;
  std::fill(out.begin(), out.end(), 0);
  putPort(out, 0, p);
  return true;
}

bool read(ConstBytes in, PortStatus& p) {
  if (in.size() != kPortStatusSize) return false;
  p = getPort(in, 0);
  return true;
}

// Bytes from offset 8 on are shared: a port item has its status there, a URB item its setup packet
// and lengths. Any other kind leaves them zero and carries just the handle, the timeout and the
// kind.
bool write(const WorkItem& w, Bytes out) {
  if (out.size() != kWorkItemSize) return false;
  std::fill(out.begin(), out.end(), 0);
  put64(out, 0, w.handle);
  if (w.kind == kWorkPort) {
    putPort(out, 8, w.port);
  } else if (w.kind == kWorkUrb) {
    const UrbDescription& u = w.urb;
    put8(out, 8, u.bmRequestType);
    put8(out, 9, u.bRequest);
    put16(out, 10, u.wValue);
    put16(out, 12, u.wIndex);
    put16(out, 14, u.wLength);
    put32(out, 16, static_cast<std::uint32_t>(u.buffer_length));
    put32(out, 20, static_cast<std::uint32_t>(u.interval));
    put32(out, 24, static_cast<std::uint32_t>(u.packet_count));
    put16(out, 28, u.flags);
    put16(out, 30, u.busnum);
    put8(out, 32, u.devadr);
    put8(out, 33, u.epadr);
    put8(out, 34, u.type);
  }
  // Timeout and kind lie behind the shared area, so they are written for every kind.
  put16(out, 36, static_cast<std::uint16_t>(w.timeout));
  put8(out, 38, w.kind);
  return true;
}

// Decodes the shared bytes both ways without looking at the kind. For a port item bmRequestType is
// then just the low byte of the port status, so a caller must check kind before using either view.
bool read(ConstBytes in, WorkItem& w) {
  if (in.size() != kWorkItemSize) return false;
  w.handle = get64(in, 0);
  w.port = getPort(in, 8);
  UrbDescription& u = w.urb;
  u.bmRequestType = in[8];
  u.bRequest = in[9];
  u.wValue = get16(in, 10);
  u.wIndex = get16(in, 12);
  u.wLength = get16(in, 14);
  u.buffer_length = gets32(in, 16);
  u.interval = gets32(in, 20);
  u.packet_count = gets32(in, 24);
  u.flags = get16(in, 28);
  u.busnum = get16(in, 30);
  u.devadr = in[32];
  u.epadr = in[33];
  u.type = in[34];
  w.timeout = static_cast<std::int16_t>(get16(in, 36));
  w.kind = in[38];
  return true;
}

// With 8-byte addresses the fields start at 0, 8, 16, 24 and 28 and end at 32; with 4-byte ones
// they start at 0, 8, 12, 16 and 20 and end at 24.
bool write(const DataRequest& d, Width width, Bytes out) {
  if (out.size() != dataRequestSize(width)) return false;
  std::fill(out.begin(), out.end(), 0);
  const std::size_t a = addressSize(width);
  put64(out, 0, d.handle);
  // On failure the output already holds the handle and maybe the first address, so it must not be
  // sent.
  if (!putAddress(out, 8, width, d.buffer) || !putAddress(out, 8 + a, width, d.iso_packets))
    return false;
  put32(out, 8 + 2 * a, static_cast<std::uint32_t>(d.buffer_length));
  put32(out, 12 + 2 * a, static_cast<std::uint32_t>(d.packet_count));
  return true;
}

// Addresses from the 32-bit layout are zero-extended, so the struct looks the same for both
// widths.
bool read(ConstBytes in, Width width, DataRequest& d) {
  if (in.size() != dataRequestSize(width)) return false;
  const std::size_t a = addressSize(width);
  d.handle = get64(in, 0);
  d.buffer = getAddress(in, 8, width);
  d.iso_packets = getAddress(in, 8 + a, width);
  d.buffer_length = gets32(in, 8 + 2 * a);
  d.packet_count = gets32(in, 12 + 2 * a);
  return true;
}

// Same head as the data request, followed by four 32-bit fields: at 24, 28, 32 and 36 for 64-bit
// addresses, at 16, 20, 24 and 28 for 32-bit ones.
bool write(const GiveBack& g, Width width, Bytes out) {
  if (out.size() != giveBackSize(width)) return false;
  std::fill(out.begin(), out.end(), 0);
  const std::size_t a = addressSize(width);
  put64(out, 0, g.handle);
  if (!putAddress(out, 8, width, g.buffer) || !putAddress(out, 8 + a, width, g.iso_packets))
    return false;
  // The status is a negative errno in two's complement; -32 goes out as E0 FF FF FF.
  put32(out, 8 + 2 * a, static_cast<std::uint32_t>(g.status));
  put32(out, 12 + 2 * a, static_cast<std::uint32_t>(g.buffer_actual));
  put32(out, 16 + 2 * a, static_cast<std::uint32_t>(g.packet_count));
  put32(out, 20 + 2 * a, static_cast<std::uint32_t>(g.error_count));
  return true;
}

bool read(ConstBytes in, Width width, GiveBack& g) {
  if (in.size() != giveBackSize(width)) return false;
  const std::size_t a = addressSize(width);
  g.handle = get64(in, 0);
  g.buffer = getAddress(in, 8, width);
  g.iso_packets = getAddress(in, 8 + a, width);
  g.status = gets32(in, 8 + 2 * a);
  g.buffer_actual = gets32(in, 12 + 2 * a);
  g.packet_count = gets32(in, 16 + 2 * a);
  g.error_count = gets32(in, 20 + 2 * a);
  return true;
}

// The span's length is part of its type, so a wrong size does not compile and no result is needed.
void write(const IsoRequestEntry& e, std::span<std::uint8_t, kIsoEntrySize> out) {
  put32(out, 0, e.offset);
  put32(out, 4, e.packet_length);
}

IsoRequestEntry readIsoRequest(std::span<const std::uint8_t, kIsoEntrySize> in) {
  return {get32(in, 0), get32(in, 4)};
}

// The same two slots as a request entry, but with the transferred length and a signed status in
// them.
void write(const IsoResultEntry& e, std::span<std::uint8_t, kIsoEntrySize> out) {
  put32(out, 0, e.actual_length);
  put32(out, 4, static_cast<std::uint32_t>(e.status));
}

IsoResultEntry readIsoResult(std::span<const std::uint8_t, kIsoEntrySize> in) {
  return {get32(in, 0), gets32(in, 4)};
}

}  // namespace vhci::wire
