/*
 * Builds the error answers that URB handlers return for bad sizes and unknown handles, and turns
 * UTF-8 text into UTF-16LE bytes. Both error helpers log one line with the request's irp, then let
 * setUrbStatus put the USBD code on the same record, so a handler can return their result
 * directly.
 */
#include "usb/engine/server/answers.h"

#include <algorithm>
#include <cstring>

#include "usb/engine/core/encodings.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/urb.h"

namespace tilo {

std::shared_ptr<WUNP_in> makeUrbResponseWrongBufferSize(std::shared_ptr<WUNP_in> record,
                                                        const char* name) {
  Log::printf(3, "[S] %s incorrect length of input buffer %zu, irp %u", name ? name : "",
              record->Data.size(), record->Irp);
  return setUrbStatus(record, static_cast<int>(kUsbdInvalidParameter));
}

const char* getHandleType(EHandleType type) {
  switch (type) {
    case kConfigHandle: return "ConfigHandle";
    case kIfaceHandle: return "IfaceHandle";
    case kPipeHandle: return "PipeHandle";
  }
  // Reached only for a value outside the enum, so the log line still gets a printable string.
  return "bad getHandleType() argument";
}

std::shared_ptr<WUNP_in> makeUrbResponseBadHandle(std::shared_ptr<WUNP_in> record,
                                                  EHandleType type, std::uint64_t handle,
                                                  const char* name) {
  Log::printf(3, "[S] %s cannot find %s by its handle %#llx, irp %u", name ? name : "",
              getHandleType(type), static_cast<unsigned long long>(handle), record->Irp);
  return setUrbStatus(record, static_cast<int>(kUsbdInvalidPipeHandle));
}

buffer to_utf16le_buffer(const std::string& text) {
  buffer out = alloc_buffer_data();
  if (text.empty()) return out;
  // Plain ASCII widens byte by byte; only other texts need the converter.
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // Only the even offsets are written: "AB" gives 4 bytes, 0x41 at offset 0 and 0x42 at offset
    // 2. The odd bytes keep what resize put there.
    out.resize(2 * text.size());
    char* wide = out.data();
    for (std::size_t i = 0; i < text.size(); ++i) wide[2 * i] = text[i];
    return out;
  }
  static const char* s_target = nullptr;
  const char* target = encodings::get_encoding_impl(s_target, "UTF-16LE", "UCS-2LE");
  encodings::buffer converted;
  const int error = encodings::convert(encodings::to_buffer(text), converted, "UTF-8", target);
  // The result is used as an errno value; on failure the caller gets the still empty buffer.
  if (error != 0) {
    Log::printf(3, "[S] Cannot convert '%s' from %s to %s: %s", text.c_str(), "UTF-8", target,
                std::strerror(error));
    return out;
  }
  // The converted pair holds the byte count first and the storage second; the count is passed on,
  // so NULs inside the text survive.
  out.assign(converted.second.get(), converted.first);
  return out;
}

}  // namespace tilo
