#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "usb/engine/core/buffer.h"
#include "usb/engine/core/wunp.h"

// Answers that the sharing side's URB handlers and back end share.
namespace tilo {

// Which model handle a request named.
enum EHandleType : int {
  kConfigHandle = 0,
  kIfaceHandle = 1,
  kPipeHandle = 2,
};

// NTSTATUS codes only the sharing side answers with.
inline constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;
inline constexpr std::uint32_t kStatusBufferTooSmall = 0xC0000023;
inline constexpr std::uint32_t kStatusInvalidBufferSize = 0xC0000206;

// URB status USBD_STATUS_INVALID_PARAMETER (NTSTATUS STATUS_UNSUCCESSFUL),
// with an error line naming `name` (may be null).
std::shared_ptr<WUNP_in> makeUrbResponseWrongBufferSize(std::shared_ptr<WUNP_in> record,
                                                        const char* name);
// URB status USBD_STATUS_INVALID_PIPE_HANDLE (NTSTATUS STATUS_UNSUCCESSFUL),
// with an error line naming the handle.
std::shared_ptr<WUNP_in> makeUrbResponseBadHandle(std::shared_ptr<WUNP_in> record,
                                                  EHandleType type, std::uint64_t handle,
                                                  const char* name);
const char* getHandleType(EHandleType type);

// The text (UTF-8, embedded NULs included) as UTF-16LE without a byte-order
// mark; empty for an empty text or when the conversion fails (logged).
buffer to_utf16le_buffer(const std::string& text);

}  // namespace tilo
