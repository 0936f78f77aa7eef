/*
 * Reads and writes Windows URBs inside a record's data part with explicit offsets and bounds
 * checks, and formats USB requests for the log. A caller gets a view from getURB, which checks the
 * data part once; the accessors then pick offsets by the view's layout and check each access
 * again. Views point into the record's data, so writes through them change the record itself.
 * Transfer bytes are found from the URB's own Length field.
 */
#include "usb/engine/core/urb.h"

#include <sstream>

#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"

namespace tilo {

// The offset is compared first so that the subtraction cannot wrap, which offset + width could.
// With 10 bytes available, offset 8 and width 4 fail because 4 > 2.
bool LayoutView::has(std::size_t offset, std::size_t width) const {
  return valid() && offset <= available && width <= available - offset;
}

std::uint8_t LayoutView::get8(std::size_t offset) const {
  return has(offset, 1) ? start()[offset] : 0;
}
std::uint16_t LayoutView::get16(std::size_t offset) const {
  return has(offset, 2) ? le::get16(start(), offset) : 0;
}
std::uint32_t LayoutView::get32(std::size_t offset) const {
  return has(offset, 4) ? le::get32(start(), offset) : 0;
}
std::uint64_t LayoutView::get64(std::size_t offset) const {
  return has(offset, 8) ? le::get64(start(), offset) : 0;
}
// An x86 pointer is zero-extended to 64 bits; putPointer keeps only the low 32 bits for that
// layout.
std::uint64_t LayoutView::getPointer(std::size_t offset) const {
  return isX64() ? get64(offset) : get32(offset);
}
void LayoutView::put8(std::size_t offset, std::uint8_t value) {
  if (has(offset, 1)) start()[offset] = value;
}
void LayoutView::put16(std::size_t offset, std::uint16_t value) {
  if (has(offset, 2)) le::put16(start(), offset, value);
}
void LayoutView::put32(std::size_t offset, std::uint32_t value) {
  if (has(offset, 4)) le::put32(start(), offset, value);
}
void LayoutView::put64(std::size_t offset, std::uint64_t value) {
  if (has(offset, 8)) le::put64(start(), offset, value);
}
void LayoutView::putPointer(std::size_t offset, std::uint64_t value) {
  if (isX64()) {
    put64(offset, value);
  } else {
    put32(offset, static_cast<std::uint32_t>(value));
  }
}

LayoutView LayoutView::at(std::size_t offset, std::size_t limit) const {
  LayoutView v;
  // With 100 bytes available, offset 24 and limit 64 leave a view of 40 bytes. An offset equal to
  // the end still gives a valid view, with no bytes in it.
  const std::size_t end = limit < available ? limit : available;
  if (!valid() || offset > end) return v;
  (isX64() ? v.x64 : v.x86) = start() + offset;
  v.available = end - offset;
  return v;
}

LayoutView LayoutView::over(std::uint8_t* bytes, std::size_t size, bool x64) {
  LayoutView v;
  if (bytes == nullptr) return v;
  (x64 ? v.x64 : v.x86) = bytes;
  v.available = size;
  return v;
}

namespace {

// The URB of the record when its data part holds a whole header and the
// URB's own Length; null views otherwise.
Urb findUrb(WUNP_common& record, std::size_t& headerSize, unsigned& length) {
  Urb urb;
  const std::size_t size = record.Data.size();
  headerSize = 0;
  length = 0;
  if (size == 0) return urb;
  headerSize = record.X64 ? kUrbLayoutX64.headerSize : kUrbLayoutX86.headerSize;
  auto* bytes = reinterpret_cast<std::uint8_t*>(record.Data.data());
  if (size >= 2) length = le::get16(bytes, 0);
  // Bounding Length by the data size keeps the transfer data, which starts at that offset, inside
  // the data part.
  if (size < headerSize || length > size) return urb;
  if (record.X64) {
    urb.x64 = bytes;
  } else {
    urb.x86 = bytes;
  }
  urb.available = size;
  return urb;
}

}  // namespace

// Failure changes the record's Status, so use hasURB where a missing URB is normal.
Urb getURB(WUNP_common& record, const char* callerName) {
  std::size_t headerSize = 0;
  unsigned length = 0;
  Urb urb = findUrb(record, headerSize, length);
  if (!urb.valid()) {
    record.Status = static_cast<std::int32_t>(kStatusInvalidParameter);
    Log::printf(3, "%s: buffer size(%zu) less than UrbHeader(%zu) or UrbHeader.Length(%u), irp %d",
                callerName, record.Data.size(), headerSize, length,
                static_cast<int>(record.Irp));
  }
  return urb;
}

bool hasURB(WUNP_common& record) {
  std::size_t headerSize = 0;
  unsigned length = 0;
  return findUrb(record, headerSize, length).valid();
}

bool isURB(WUNP_common& record) {
  // Only bits 2 to 15 of the control code are compared, and they must be 0; the method bits below
  // and the device type above are ignored.
  return record.MajorFunction == WUNP_common::kMajorInternalDeviceControl &&
         (record.IoControlCode() & 0xFFFCu) == 0 && hasURB(record);
}

std::shared_ptr<WUNP_in> setUrbStatus(std::shared_ptr<WUNP_in>& record, int usbdStatus) {
  // Asking hasURB first keeps a record without a URB from being logged as an error by getURB.
  if (hasURB(*record)) {
    Urb urb = getURB(*record, "setUrbStatus");
    urb.setStatus(static_cast<std::uint32_t>(usbdStatus));
  }
  record->Status =
      static_cast<std::int32_t>(ntstatus_from_usbd(static_cast<std::uint32_t>(usbdStatus)));
  // The returned pointer shares ownership of the same record; no record is copied.
  return std::shared_ptr<WUNP_in>(record);
}

// The code is split over two 32-bit parameters, low half in [4] and high half in [5]. The cast has
// to come before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t get_ioctrl(const WUNP_common& record) {
  return record.Parameters[4] | (static_cast<std::uint64_t>(record.Parameters[5]) << 32);
}

void set_ioctrl(WUNP_common& record, unsigned long long value) {
  record.Parameters[4] = static_cast<std::uint32_t>(value);
  record.Parameters[5] = static_cast<std::uint32_t>(value >> 32);
}

std::uint8_t* getTransferBufferPtr(const UrbHeader& urb) {
  if (!urb.valid()) return nullptr;
  const std::size_t length = urb.Length();
  // Length may equal the available bytes; the pointer then marks the end of the data and must not
  // be read.
  if (length > urb.available) return nullptr;
  return urb.start() + length;
}

std::uint8_t* getTransferBufferPtr(const Urb& urb) {
  // The cast selects the UrbHeader overload; without it this function would call itself forever.
  return getTransferBufferPtr(static_cast<const UrbHeader&>(urb));
}

std::span<std::uint8_t> getTransferBytes(const UrbHeader& urb) {
  std::uint8_t* p = getTransferBufferPtr(urb);
  if (p == nullptr) return {};
  // A non-null pointer proves that Length is at most the available bytes, so the subtraction
  // cannot wrap.
  return {p, urb.available - urb.Length()};
}

// Tells by function code whether the URB has a transfer length field. The codes named by
// control_feature_request_function_str and pipe_request_function_str all fall in the gaps between
// these ranges.
bool hasTransferBufferLength(const UrbHeader& urb) {
  if (!urb.valid()) return false;
  const unsigned f = urb.Function();
  return (f >= 8 && f <= 12) || (f >= 19 && f <= 21) || (f >= 23 && f <= 28) ||
         (f >= 31 && f <= 33) || (f >= 36 && f <= 42) || f == 50;
}

// The offset is 36 in x64 and 24 in x86. A null view gives 0, and the setter drops its write.
unsigned getTransferBufferLength(const Urb& urb) {
  return urb.get32(urb.layout().transferBufferLength);
}

void setTransferBufferLength(Urb& urb, unsigned length) {
  urb.put32(urb.layout().transferBufferLength, length);
}

std::string toString(const usb_ctrlrequest& request) {
  std::ostringstream out;
  // The conversions to unsigned make the 8-bit fields print as numbers; the stream would print
  // them as characters.
  out << std::showbase << std::hex << "{bRequestType " << unsigned{request.bRequestType}
      << ", bRequest " << unsigned{request.bRequest} << ", wValue " << unsigned{request.wValue}
      << ", wIndex " << unsigned{request.wIndex} << std::dec << ", wLength "
      << unsigned{request.wLength} << "}";
  return out.str();
}

// Flags 3 with direction give "[ IN SHORT_OK ]". A clear direction bit prints OUT, so
// withDirection should be false where the bit means nothing.
std::string formatTransferFlags(unsigned flags, bool withDirection) {
  std::string text = "[ ";
  if (withDirection) text += (flags & kTransferDirectionIn) ? "IN " : "OUT ";
  if (flags & kTransferDefaultPipe) text += "DEF_PIPE ";
  if (flags & kTransferStartIsoAsap) text += "ISO_ASAP ";
  if (flags & kTransferShortOk) text += "SHORT_OK ";
  text += "]";
  return text;
}

const char* control_feature_request_function_str(int function) {
  switch (function) {
    case 13: return "SET_FEATURE_TO_DEVICE";
    case 14: return "SET_FEATURE_TO_INTERFACE";
    case 15: return "SET_FEATURE_TO_ENDPOINT";
    case 16: return "CLEAR_FEATURE_TO_DEVICE";
    case 17: return "CLEAR_FEATURE_TO_INTERFACE ";
    case 18: return "CLEAR_FEATURE_TO_ENDPOINT";
    case 34: return "CLEAR_FEATURE_TO_OTHER";
    case 35: return "SET_FEATURE_TO_OTHER";
    // An unknown code gives a printable text and not null, so the result can go straight to a
    // "%s".
    default: return "control_feature_request_function_str: invalid function";
  }
}

const char* pipe_request_function_str(int function) {
  switch (function) {
    case 2: return "ABORT_PIPE";
    case 30: return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case 48: return "SYNC_RESET_PIPE";
    case 49: return "SYNC_CLEAR_STALL";
    default: return "pipe_request_function_str: invalid function";
  }
}

void logIsocTrafficReduction(unsigned long long total, unsigned long long sent,
                             bool attachingSide) {
  // Besides skipping reports without a saving, this keeps the subtraction from wrapping and total
  // from being 0 in the division.
  if (sent == 0 || sent >= total) return;
  // A total of 4194304 bytes with 1048576 sent is logged as 3.00MB or 75.0% of 4.00MB.
  const double saved = static_cast<double>(total - sent);
  Log::printf(7, "[%s] Isoch IN data traffic reduction is %.02fMB or %4.1f%% of %.02fMB",
              attachingSide ? "C" : "S", saved / 1048576.0,
              saved / static_cast<double>(total) * 100.0, static_cast<double>(total) / 1048576.0);
}

}  // namespace tilo
