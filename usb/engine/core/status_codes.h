#pragma once

#include <cstdint>

// The status vocabulary that crosses the link: USBD status in a URB, NTSTATUS
// in a record, and their mappings to and from Linux errno values and speeds.
namespace tilo {

// USBD status codes (Windows values).
inline constexpr std::uint32_t kUsbdSuccess = 0;
inline constexpr std::uint32_t kUsbdPending = 0x40000000;
inline constexpr std::uint32_t kUsbdCrc = 0xC0000001;
inline constexpr std::uint32_t kUsbdBtstuff = 0xC0000002;
inline constexpr std::uint32_t kUsbdDataToggleMismatch = 0xC0000003;
inline constexpr std::uint32_t kUsbdStallPid = 0xC0000004;
inline constexpr std::uint32_t kUsbdDevNotResponding = 0xC0000005;
inline constexpr std::uint32_t kUsbdPidCheckFailure = 0xC0000006;
inline constexpr std::uint32_t kUsbdUnexpectedPid = 0xC0000007;
inline constexpr std::uint32_t kUsbdDataOverrun = 0xC0000008;
inline constexpr std::uint32_t kUsbdDataUnderrun = 0xC0000009;
inline constexpr std::uint32_t kUsbdReserved1 = 0xC000000A;
inline constexpr std::uint32_t kUsbdReserved2 = 0xC000000B;
inline constexpr std::uint32_t kUsbdBufferOverrun = 0xC000000C;
inline constexpr std::uint32_t kUsbdBufferUnderrun = 0xC000000D;
inline constexpr std::uint32_t kUsbdNotAccessed = 0xC000000F;
inline constexpr std::uint32_t kUsbdFifo = 0xC0000010;
inline constexpr std::uint32_t kUsbdXactError = 0xC0000011;
inline constexpr std::uint32_t kUsbdBabbleDetected = 0xC0000012;
inline constexpr std::uint32_t kUsbdDataBufferError = 0xC0000013;
inline constexpr std::uint32_t kUsbdEndpointHalted = 0xC0000030;
inline constexpr std::uint32_t kUsbdInvalidUrbFunction = 0x80000200;
inline constexpr std::uint32_t kUsbdInvalidParameter = 0x80000300;
inline constexpr std::uint32_t kUsbdErrorBusy = 0x80000400;
inline constexpr std::uint32_t kUsbdInvalidPipeHandle = 0x80000600;
inline constexpr std::uint32_t kUsbdNoBandwidth = 0x80000700;
inline constexpr std::uint32_t kUsbdInternalHcError = 0x80000800;
inline constexpr std::uint32_t kUsbdErrorShortTransfer = 0x80000900;
inline constexpr std::uint32_t kUsbdBadStartFrame = 0xC0000A00;
inline constexpr std::uint32_t kUsbdIsochRequestFailed = 0xC0000B00;
inline constexpr std::uint32_t kUsbdNotSupported = 0xC0000E00;
inline constexpr std::uint32_t kUsbdInvalidConfigurationDescriptor = 0xC0000F00;
inline constexpr std::uint32_t kUsbdInsufficientResources = 0xC0001000;
inline constexpr std::uint32_t kUsbdSetConfigFailed = 0xC0002000;
inline constexpr std::uint32_t kUsbdBufferTooSmall = 0xC0003000;
inline constexpr std::uint32_t kUsbdInterfaceNotFound = 0xC0004000;
inline constexpr std::uint32_t kUsbdInvalidPipeFlags = 0xC0005000;
inline constexpr std::uint32_t kUsbdTimeout = 0xC0006000;
inline constexpr std::uint32_t kUsbdDeviceGone = 0xC0007000;
inline constexpr std::uint32_t kUsbdCanceled = 0xC0010000;
inline constexpr std::uint32_t kUsbdBadEndpointAddress = 0xC0100009;

// NTSTATUS codes of the record.
inline constexpr std::uint32_t kStatusSuccess = 0;
inline constexpr std::uint32_t kStatusPending = 0x103;
inline constexpr std::uint32_t kStatusUnsuccessful = 0xC0000001;
inline constexpr std::uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr std::uint32_t kStatusNoSuchDevice = 0xC000000E;
inline constexpr std::uint32_t kStatusNotSupported = 0xC00000BB;
inline constexpr std::uint32_t kStatusCancelled = 0xC0000120;

// Why the attaching side asks mapErrorCode.
enum EErrorType : int {
  kErrorStatus = 0,         // the status alone decides
  kErrorNoUrb = 1,          // the reply held no URB
  kErrorRemote = 2,
  kErrorIsoBadStartFrame = 3,
};

// NTSTATUS for a USBD status.
std::uint32_t ntstatus_from_usbd(std::uint32_t usbdStatus);
// "Success" for non-negative values, the code's name, or "<unknown>".
const char* get_usbd_status(int usbdStatus);
// Negative Linux errno given back to the kernel for a failed URB.
int mapErrorCode(int usbdStatus, EErrorType type);

int speed_win2linux(int speed);
int speed_linux2win(int speed);

}  // namespace tilo

// USBD status for a usbfs errno (sign ignored); an EPIPE of a completed URB is
// a stall, of a synchronous call a halted endpoint.
int usbd_status_from_errno(int error, bool fromCompletedUrb);
