/*
 * Locates and measures the interface and pipe records inside select-configuration and
 * select-interface URBs, for both pointer sizes. Views narrow from the URB to an interface record
 * and on to a pipe record, with the Length fields as bounds. A pipe or following record that does
 * not fit comes back as a default-made view, which callers detect with valid().
 */
#include "usb/engine/descriptors/select_urbs.h"

namespace tilo {

namespace {

// The view cut to the URB's own Length.
template <typename View>
View withinLength(const UrbHeader& urb) {
  View v;
  static_cast<LayoutView&>(v) = urb.at(0, urb.Length());
  return v;
}

}  // namespace

UsbdPipeInformation UsbdInterfaceInformation::pipe(std::size_t index) const {
  UsbdPipeInformation p;
  if (!valid()) return p;
  const std::size_t size = isX64() ? UsbdPipeInformation::kSizeX64 : UsbdPipeInformation::kSizeX86;
  // Computed in 64 bits so that a large index cannot wrap round to a small offset. On x64, pipe 2
  // starts at 24 + 2 * 24 = 72 and needs a Length of at least 96.
  const std::uint64_t offset = headerSize() + static_cast<std::uint64_t>(index) * size;
  const std::size_t limit = Length() < available ? Length() : available;
  if (offset + size > limit) return p;
  static_cast<LayoutView&>(p) = at(static_cast<std::size_t>(offset), limit);
  return p;
}

UsbdInterfaceInformation UsbdInterfaceInformation::next() const {
  UsbdInterfaceInformation n;
  const std::size_t len = Length();
  // A Length of 0 would give the same record again and keep a caller's loop from ending.
  if (!valid() || len == 0 || len > available) return n;
  static_cast<LayoutView&>(n) = at(len);
  return n;
}

UsbdInterfaceInformation UrbSelectConfiguration::firstInterface() const {
  UsbdInterfaceInformation i;
  static_cast<LayoutView&>(i) = at(interfacesOffset(), Length());
  return i;
}

int UrbSelectConfiguration::countInterfaces() const {
  if (!valid()) return 0;
  const std::size_t end = Length() < available ? Length() : available;
  std::uint64_t position = interfacesOffset();
  int count = 0;
  while (position < end) {
    // This limit also ends the loop for a record whose Length is 0 or unreadable: the position
    // stays put while the count climbs past 126, and the answer is 0.
    if (++count > kMaxInterfaces) return 0;
    position += has(static_cast<std::size_t>(position), 2) ? get16(static_cast<std::size_t>(position))
                                                           : 0;
  }
  return count;
}

UsbdInterfaceInformation UrbSelectInterface::interface() const {
  UsbdInterfaceInformation i;
  static_cast<LayoutView&>(i) = at(interfaceOffset(), Length());
  return i;
}

UrbSelectConfiguration asSelectConfiguration(const Urb& urb) {
  return withinLength<UrbSelectConfiguration>(urb);
}

UrbSelectInterface asSelectInterface(const Urb& urb) {
  return withinLength<UrbSelectInterface>(urb);
}

// The size follows from the number of pipes, not from the Length field. An x86 record without
// pipes measures 16 bytes, or 36 with emptyAsOne.
std::size_t length(const UsbdInterfaceInformation& iface, bool emptyAsOne) {
  if (!iface.valid()) return 0;
  const std::uint32_t pipes = iface.NumberOfPipes();
  if (pipes == 0 && emptyAsOne) {
    return iface.isX64() ? UsbdInterfaceInformation::kDeclaredX64
                         : UsbdInterfaceInformation::kDeclaredX86;
  }
  return length_interface(pipes, iface.isX64());
}

std::size_t length_interface(std::size_t pipes, bool is64) {
  return is64 ? UsbdInterfaceInformation::kHeaderX64 + UsbdPipeInformation::kSizeX64 * pipes
              : UsbdInterfaceInformation::kHeaderX86 + UsbdPipeInformation::kSizeX86 * pipes;
}

std::size_t length(const UrbSelectInterface& urb, unsigned interfaceLength, bool emptyAsOne) {
  const std::size_t base = urb.interfaceOffset();
  // A length given by the caller wins, and the record in the URB is then not read.
  if (interfaceLength != 0) return base + interfaceLength;
  return base + length(urb.interface(), emptyAsOne);
}

std::size_t length(const UrbSelectConfiguration& urb, unsigned interfaceCount) {
  std::size_t total = urb.interfacesOffset();
  UsbdInterfaceInformation iface = urb.firstInterface();
  // Stops early when the chain of records ends before interfaceCount is reached.
  for (unsigned i = 0; i < interfaceCount && iface.valid(); ++i) {
    total += length(iface, false);
    iface = iface.next();
  }
  return total;
}

}  // namespace tilo
