// Text forms of port states and URBs for the log.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "usb/engine/vhci/vhci.h"
#include "usb/engine/vhci/vhci_records.h"

namespace vhci {
namespace {

// Pairs one bit with its log name; the tables below fix the order in which names are printed.
struct BitName {
  std::uint16_t bit;
  const char* name;
};

constexpr BitName kStatusNames[] = {
    {wire::kConnection, "CONNECTION"}, {wire::kEnable, "ENABLE"},   {wire::kSuspend, "SUSPEND"},
    {wire::kOvercurrent, "OVERCURRENT"}, {wire::kReset, "RESET"},   {wire::kPower, "POWER"},
    {wire::kLowSpeed, "LOW_SPEED"},    {wire::kHighSpeed, "HIGH_SPEED"},
};

constexpr BitName kChangeNames[] = {
    {wire::kCConnection, "C_CONNECTION"}, {wire::kCEnable, "C_ENABLE"},
    {wire::kCSuspend, "C_SUSPEND"},       {wire::kCOvercurrent, "C_OVERCURRENT"},
    {wire::kCReset, "C_RESET"},
};

// Walks the table, not the bits, so output follows table order and a set bit with no entry is
// dropped silently. Status 0x0103 gives CONNECTION|ENABLE|POWER; 0 gives an empty string.
template <std::size_t N>
std::string joined(std::uint16_t bits, const BitName (&names)[N]) {
  std::string out;
  for (const BitName& n : names) {
    if (!(bits & n.bit)) continue;
    if (!out.empty()) out += '|';
    out += n.name;
  }
  return out;
}

std::string hex(std::uint64_t v) {
  // The longest result is 0x, 16 digits and the terminator, 19 bytes, so a 64-bit value is not cut
  // off.
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, v);
  return text;
}

}  // namespace

namespace port {

std::string asString(const stat& s) {
  return "vhci::port(status[" + joined(s.status, kStatusNames) + "], change[" +
         joined(s.change, kChangeNames) + "], index " + std::to_string(s.index) + ", flags " +
         hex(s.flags) + ")";
}

}  // namespace port

namespace urb {

std::string asString(const type& u) {
  // Both lookups can yield null for a value without a name; the raw number is then printed in hex.
  // The status goes through 32 bits first, so -32 shows as 0xffffffe0 rather than sign-extended to
  // 16 digits.
  const char* statusName = asString(u.status);
  const char* transferName = asString(u.transfer);
  std::string out = "vhci::urb(handle " + hex(u.handle) + ", buffer[" +
                    std::to_string(u.buffer.size()) + "], iso_packets[" +
                    std::to_string(iso_packet_count(u)) + "], error_count " +
                    std::to_string(u.error_count) + ", " +
                    (statusName ? statusName : hex(static_cast<std::uint32_t>(u.status))) +
                    ", interval " + std::to_string(u.interval) + ", [ ";
  // Each name brings its own trailing space, so no flags prints as [ ]. Other flag bits are not
  // shown.
  if (u.flags & wire::kShortNotOk) out += "SHORT_NOT_OK ";
  if (u.flags & wire::kIsoAsap) out += "ISO_ASAP ";
  if (u.flags & wire::kZeroPacket) out += "ZERO_PACKET ";
  out += "], busnum " + hex(u.busnum) + ", devadr " + hex(u.devadr) + ", epadr " + hex(u.epadr) +
         ", " + (transferName ? transferName : hex(u.transfer));
  // The setup fields are printed for control transfers only; wLength is decimal, the others hex.
  if (u.transfer == ctrl) {
    out += ", setup{bRequestType " + hex(u.bRequestType) + ", bRequest " + hex(u.bRequest) +
           ", wValue " + hex(u.wValue) + ", wIndex " + hex(u.wIndex) + ", wLength " +
           std::to_string(u.wLength) + "}";
  }
  return out + ")";
}

}  // namespace urb

}  // namespace vhci
