#pragma once

#include <linux/usb/ch9.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "usb/engine/core/wunp.h"

// Access to the Windows URB in a record's data part, laid out as a 32-bit
// (x86) or 64-bit (x64) Windows driver lays it out, as the record's X64 flag
// says (never as this host would). A view is a pair of pointers into the
// record's data (at most one set) and the number of bytes from there to the
// end of the data; it does not own them, so it is good until the data part
// is resized or replaced. Field reads past those bytes give 0 and writes
// there are dropped.
namespace tilo {

// Header and transfer-URB field offsets of both layouts.
struct UrbLayout {
  std::size_t headerSize;
  std::size_t usbdFlags;
  std::size_t pipeHandle;
  std::size_t transferFlags;
  std::size_t transferBufferLength;
  std::size_t transferBuffer;
  std::size_t transferBufferMdl;
  std::size_t urbLink;
  std::size_t hcdArea;
  std::size_t pointerSize;
  std::size_t bulkOrInterruptSize;
};
inline constexpr UrbLayout kUrbLayoutX64{24, 16, 24, 32, 36, 40, 48, 56, 64, 8, 128};
inline constexpr UrbLayout kUrbLayoutX86{16, 12, 16, 20, 24, 28, 32, 36, 40, 4, 72};
static_assert(kUrbLayoutX64.hcdArea + 64 == kUrbLayoutX64.bulkOrInterruptSize);
static_assert(kUrbLayoutX86.hcdArea + 32 == kUrbLayoutX86.bulkOrInterruptSize);

// TransferFlags bits.
inline constexpr unsigned kTransferDirectionIn = 1;
inline constexpr unsigned kTransferShortOk = 2;
inline constexpr unsigned kTransferStartIsoAsap = 4;
inline constexpr unsigned kTransferDefaultPipe = 8;

// Bounded access to one record in the two Windows layouts: a pair of
// pointers (at most one set) and the bytes available from there on.
struct LayoutView {
  std::uint8_t* x86 = nullptr;
  std::uint8_t* x64 = nullptr;
  std::size_t available = 0;

  bool valid() const { return x86 != nullptr || x64 != nullptr; }
  bool isX64() const { return x64 != nullptr; }
  std::uint8_t* start() const { return x64 != nullptr ? x64 : x86; }
  // Clears both pointers.
  void setNull() { *this = LayoutView{}; }

  bool has(std::size_t offset, std::size_t width) const;
  std::uint8_t get8(std::size_t offset) const;
  std::uint16_t get16(std::size_t offset) const;
  std::uint32_t get32(std::size_t offset) const;
  std::uint64_t get64(std::size_t offset) const;
  // A pointer-sized field: 4 bytes in x86, 8 in x64.
  std::uint64_t getPointer(std::size_t offset) const;
  void put8(std::size_t offset, std::uint8_t value);
  void put16(std::size_t offset, std::uint16_t value);
  void put32(std::size_t offset, std::uint32_t value);
  void put64(std::size_t offset, std::uint64_t value);
  void putPointer(std::size_t offset, std::uint64_t value);

  // The same layout from `offset` on, no further than `limit` bytes in all
  // (counted from this view's start); null when the offset is out of range.
  LayoutView at(std::size_t offset, std::size_t limit = SIZE_MAX) const;
  // A view of `size` bytes in the given layout.
  static LayoutView over(std::uint8_t* bytes, std::size_t size, bool x64);
};

struct UrbHeader : LayoutView {
  const UrbLayout& layout() const { return isX64() ? kUrbLayoutX64 : kUrbLayoutX86; }

  std::uint16_t Length() const { return get16(0); }
  std::uint16_t Function() const { return get16(2); }
  std::uint32_t Status() const { return get32(4); }
  void setStatus(std::uint32_t status) { put32(4, status); }
  std::uint64_t UsbdDeviceHandle() const { return getPointer(8); }
  std::uint32_t UsbdFlags() const { return get32(layout().usbdFlags); }
};

// A URB of any kind; the transfer fields are those of the transfer URBs.
struct Urb : UrbHeader {
  std::uint64_t PipeHandle() const { return getPointer(layout().pipeHandle); }
  std::uint32_t TransferFlags() const { return get32(layout().transferFlags); }
  void setTransferFlags(std::uint32_t flags) { put32(layout().transferFlags, flags); }
};
struct UrbControlTransfer : Urb {};
struct UrbBulkOrInterruptTransfer : Urb {};
struct UrbIsochTransfer : Urb {};

// The URB of the record, checked against its data part; on failure both views
// are null, the record's Status becomes STATUS_INVALID_PARAMETER and the
// reason is logged under `callerName`.
Urb getURB(WUNP_common& record, const char* callerName);
bool hasURB(WUNP_common& record);
// Internal device control with IOCTL_INTERNAL_USB_SUBMIT_URB and a URB.
bool isURB(WUNP_common& record);
// Stores the USBD status in the URB (when there is one) and the matching
// NTSTATUS in the record.
std::shared_ptr<WUNP_in> setUrbStatus(std::shared_ptr<WUNP_in>& record, int usbdStatus);

std::uint64_t get_ioctrl(const WUNP_common& record);
void set_ioctrl(WUNP_common& record, unsigned long long value);

// The transfer data: it follows the URB, at offset Length of the data part.
std::uint8_t* getTransferBufferPtr(const UrbHeader& urb);
std::uint8_t* getTransferBufferPtr(const Urb& urb);
// The bytes from there to the end of the data part (empty without a view).
std::span<std::uint8_t> getTransferBytes(const UrbHeader& urb);
bool hasTransferBufferLength(const UrbHeader& urb);
unsigned getTransferBufferLength(const Urb& urb);
void setTransferBufferLength(Urb& urb, unsigned length);

// Log text of a control setup packet.
std::string toString(const usb_ctrlrequest& request);
std::string formatTransferFlags(unsigned flags, bool withDirection);
const char* control_feature_request_function_str(int function);
const char* pipe_request_function_str(int function);
void logIsocTrafficReduction(unsigned long long total, unsigned long long sent,
                             bool attachingSide);

}  // namespace tilo
