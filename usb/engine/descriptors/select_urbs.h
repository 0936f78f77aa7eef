#pragma once

#include <cstddef>
#include <cstdint>

#include "usb/engine/core/urb.h"

// Views on the select-configuration and select-interface URBs and on the
// interface and pipe records inside them, in the 32-bit (x86) and 64-bit
// (x64) layouts. Every field read or write is bounded by the view's bytes.
namespace tilo {

// A pipe record: 20 bytes (x86) or 24 bytes (x64).
struct UsbdPipeInformation : LayoutView {
  static constexpr std::size_t kSizeX86 = 20;
  static constexpr std::size_t kSizeX64 = 24;

  std::size_t size() const { return isX64() ? kSizeX64 : kSizeX86; }
  std::uint16_t MaximumPacketSize() const { return get16(0); }
  std::uint8_t EndpointAddress() const { return get8(2); }
  std::uint8_t Interval() const { return get8(3); }
  std::uint32_t PipeType() const { return get32(4); }
  std::uint64_t PipeHandle() const { return getPointer(8); }
  std::uint32_t MaximumTransferSize() const { return get32(isX64() ? 16 : 12); }
  std::uint32_t PipeFlags() const { return get32(isX64() ? 20 : 16); }

  void setMaximumPacketSize(std::uint16_t v) { put16(0, v); }
  void setEndpointAddress(std::uint8_t v) { put8(2, v); }
  void setInterval(std::uint8_t v) { put8(3, v); }
  void setPipeType(std::uint32_t v) { put32(4, v); }
  void setPipeHandle(std::uint64_t v) { putPointer(8, v); }
  void setMaximumTransferSize(std::uint32_t v) { put32(isX64() ? 16 : 12, v); }
  void setPipeFlags(std::uint32_t v) { put32(isX64() ? 20 : 16, v); }
};

// An interface record: a 16-byte (x86) or 24-byte (x64) header, then its
// pipe records.
struct UsbdInterfaceInformation : LayoutView {
  static constexpr std::size_t kHeaderX86 = 16;
  static constexpr std::size_t kHeaderX64 = 24;
  // The declared structure, with room for one pipe.
  static constexpr std::size_t kDeclaredX86 = 36;
  static constexpr std::size_t kDeclaredX64 = 48;

  std::size_t headerSize() const { return isX64() ? kHeaderX64 : kHeaderX86; }
  std::uint16_t Length() const { return get16(0); }
  std::uint8_t InterfaceNumber() const { return get8(2); }
  std::uint8_t AlternateSetting() const { return get8(3); }
  std::uint8_t Class() const { return get8(4); }
  std::uint8_t SubClass() const { return get8(5); }
  std::uint8_t Protocol() const { return get8(6); }
  std::uint64_t InterfaceHandle() const { return getPointer(8); }
  std::uint32_t NumberOfPipes() const { return get32(isX64() ? 16 : 12); }

  void setLength(std::uint16_t v) { put16(0, v); }
  void setInterfaceNumber(std::uint8_t v) { put8(2, v); }
  void setAlternateSetting(std::uint8_t v) { put8(3, v); }
  void setClass(std::uint8_t v) { put8(4, v); }
  void setSubClass(std::uint8_t v) { put8(5, v); }
  void setProtocol(std::uint8_t v) { put8(6, v); }
  void setInterfaceHandle(std::uint64_t v) { putPointer(8, v); }
  void setNumberOfPipes(std::uint32_t v) { put32(isX64() ? 16 : 12, v); }

  // Pipe record i, bounded by this record's Length; null when it does not
  // fit there.
  UsbdPipeInformation pipe(std::size_t index) const;
  // The record that follows, `Length` bytes on; null when Length is 0 or
  // runs past the bytes available.
  UsbdInterfaceInformation next() const;
};

struct UrbSelectConfiguration : UrbHeader {
  static constexpr std::size_t kInterfacesX86 = 24;
  static constexpr std::size_t kInterfacesX64 = 40;
  // A request of more interface records than this counts none.
  static constexpr int kMaxInterfaces = 126;

  std::uint64_t ConfigurationDescriptor() const { return getPointer(isX64() ? 24 : 16); }
  std::uint64_t ConfigurationHandle() const { return getPointer(isX64() ? 32 : 20); }
  void setConfigurationHandle(std::uint64_t v) { putPointer(isX64() ? 32 : 20, v); }
  std::size_t interfacesOffset() const { return isX64() ? kInterfacesX64 : kInterfacesX86; }
  // The first interface record, bounded by the URB's Length.
  UsbdInterfaceInformation firstInterface() const;
  // Interface records before the URB's Length: at most 126, else 0.
  int countInterfaces() const;
};

struct UrbSelectInterface : UrbHeader {
  static constexpr std::size_t kInterfaceX86 = 20;
  static constexpr std::size_t kInterfaceX64 = 32;

  std::uint64_t ConfigurationHandle() const { return getPointer(isX64() ? 24 : 16); }
  std::size_t interfaceOffset() const { return isX64() ? kInterfaceX64 : kInterfaceX86; }
  // The interface record, bounded by the URB's Length.
  UsbdInterfaceInformation interface() const;
};

// Views on a URB found by getURB.
UrbSelectConfiguration asSelectConfiguration(const Urb& urb);
UrbSelectInterface asSelectInterface(const Urb& urb);

// Size rules, in bytes.
std::size_t length(const UsbdInterfaceInformation& iface, bool emptyAsOne);
std::size_t length_interface(std::size_t pipes, bool is64);
std::size_t length(const UrbSelectInterface& urb, unsigned interfaceLength, bool emptyAsOne);
std::size_t length(const UrbSelectConfiguration& urb, unsigned interfaceCount);

}  // namespace tilo
