/*
 * Translates USB status between the Windows codes used on the link and Linux errno values, with a
 * name table for messages and two speed mappings. The translations are switches without state, and
 * a value with no case of its own gets a general result. The two errno mappings are not inverses,
 * because several codes share one errno. kUsbdBabbleDetected goes to -EOVERFLOW and comes back
 * unchanged, but kUsbdDataToggleMismatch goes to -EILSEQ and comes back as kUsbdCrc.
 */
#include "usb/engine/core/status_codes.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>

namespace tilo {
namespace {

// One table row. The names are string literals, so a pointer handed out by get_usbd_status stays
// valid for the whole run.
struct UsbdName {
  std::uint32_t code;
  const char* name;
};

// Every error code of the Windows USB headers.
constexpr UsbdName kUsbdNames[] = {
    {0x80000200, "INVALID_URB_FUNCTION"},
    {0x80000300, "INVALID_PARAMETER"},
    {0x80000400, "ERROR_BUSY"},
    {0x80000600, "INVALID_PIPE_HANDLE"},
    {0x80000700, "NO_BANDWIDTH"},
    {0x80000800, "INTERNAL_HC_ERROR"},
    {0x80000900, "ERROR_SHORT_TRANSFER"},
    {0xC0000001, "CRC"},
    {0xC0000002, "BTSTUFF"},
    {0xC0000003, "DATA_TOGGLE_MISMATCH"},
    {0xC0000004, "STALL_PID"},
    {0xC0000005, "DEV_NOT_RESPONDING"},
    {0xC0000006, "PID_CHECK_FAILURE"},
    {0xC0000007, "UNEXPECTED_PID"},
    {0xC0000008, "DATA_OVERRUN"},
    {0xC0000009, "DATA_UNDERRUN"},
    {0xC000000A, "RESERVED1"},
    {0xC000000B, "RESERVED2"},
    {0xC000000C, "BUFFER_OVERRUN"},
    {0xC000000D, "BUFFER_UNDERRUN"},
    {0xC000000F, "NOT_ACCESSED"},
    {0xC0000010, "FIFO"},
    {0xC0000011, "XACT_ERROR"},
    {0xC0000012, "BABBLE_DETECTED"},
    {0xC0000013, "DATA_BUFFER_ERROR"},
    {0xC0000030, "ENDPOINT_HALTED"},
    {0xC0000A00, "BAD_START_FRAME"},
    {0xC0000B00, "ISOCH_REQUEST_FAILED"},
    {0xC0000C00, "FRAME_CONTROL_OWNED"},
    {0xC0000D00, "FRAME_CONTROL_NOT_OWNED"},
    {0xC0000E00, "NOT_SUPPORTED"},
    {0xC0000F00, "INVALID_CONFIGURATION_DESCRIPTOR"},
    {0xC0001000, "INSUFFICIENT_RESOURCES"},
    {0xC0002000, "SET_CONFIG_FAILED"},
    {0xC0003000, "BUFFER_TOO_SMALL"},
    {0xC0004000, "INTERFACE_NOT_FOUND"},
    {0xC0005000, "INVALID_PIPE_FLAGS"},
    {0xC0006000, "TIMEOUT"},
    {0xC0007000, "DEVICE_GONE"},
    {0xC0008000, "STATUS_NOT_MAPPED"},
    {0xC0009000, "HUB_INTERNAL_ERROR"},
    {0xC0010000, "CANCELED"},
    {0xC0020000, "ISO_NOT_ACCESSED_BY_HW"},
    {0xC0030000, "ISO_TD_ERROR"},
    {0xC0040000, "ISO_NA_LATE_USBPORT"},
    {0xC0050000, "ISO_NOT_ACCESSED_LATE"},
    {0xC0100000, "BAD_DESCRIPTOR"},
    {0xC0100001, "BAD_DESCRIPTOR_BLEN"},
    {0xC0100002, "BAD_DESCRIPTOR_TYPE"},
    {0xC0100003, "BAD_INTERFACE_DESCRIPTOR"},
    {0xC0100004, "BAD_ENDPOINT_DESCRIPTOR"},
    {0xC0100005, "BAD_INTERFACE_ASSOC_DESCRIPTOR"},
    {0xC0100006, "BAD_CONFIG_DESC_LENGTH"},
    {0xC0100007, "BAD_NUMBER_OF_INTERFACES"},
    {0xC0100008, "BAD_NUMBER_OF_ENDPOINTS"},
    {0xC0100009, "BAD_ENDPOINT_ADDRESS"},
};
// Stops the build when a row is added or lost without this count being changed too.
static_assert(std::size(kUsbdNames) == 56);

}  // namespace

// Only four codes keep their meaning; the rest collapse, so a stall and a CRC error both become
// kStatusUnsuccessful.
std::uint32_t ntstatus_from_usbd(std::uint32_t usbdStatus) {
  switch (usbdStatus) {
    case kUsbdSuccess: return kStatusSuccess;
    case kUsbdNotSupported: return kStatusNotSupported;
    case kUsbdDeviceGone: return kStatusNoSuchDevice;
    case kUsbdCanceled: return kStatusCancelled;
    default: return kStatusUnsuccessful;
  }
}

const char* get_usbd_status(int usbdStatus) {
  // Error codes have the top bit set and are therefore negative as int: 0xC0000004 arrives as
  // -1073741820. The cast below restores the unsigned form that the table holds.
  if (usbdStatus >= 0) return "Success";
  const auto code = static_cast<std::uint32_t>(usbdStatus);
  for (const UsbdName& row : kUsbdNames) {
    if (row.code == code) return row.name;
  }
  return "<unknown>";
}

int mapErrorCode(int usbdStatus, EErrorType type) {
  // Any listed reason other than kErrorStatus settles the result here, and usbdStatus is then
  // ignored.
  switch (type) {
    case kErrorNoUrb: return -ENOSR;
    case kErrorRemote: return -EREMOTEIO;
    case kErrorIsoBadStartFrame: return -EAGAIN;
    case kErrorStatus: break;
  }
  switch (static_cast<std::uint32_t>(usbdStatus)) {
    case kUsbdPending: return -EINPROGRESS;
    case kUsbdInvalidPipeHandle: return -ENOENT;
    case kUsbdErrorShortTransfer: return -EREMOTEIO;
    case kUsbdCrc:
    case kUsbdDataToggleMismatch: return -EILSEQ;
    case kUsbdBtstuff:
    case kUsbdPidCheckFailure:
    case kUsbdUnexpectedPid: return -EPROTO;
    case kUsbdStallPid: return -EPIPE;
    case kUsbdDevNotResponding: return -ETIME;
    case kUsbdReserved1:
    case kUsbdReserved2: return -EIO;
    // The way back differs: usbd_status_from_errno turns ECOMM into kUsbdDataOverrun.
    case kUsbdBufferOverrun: return -ECOMM;
    // The same errno as for a reply without a URB, so the result alone does not tell the two
    // apart.
    case kUsbdBufferUnderrun: return -ENOSR;
    case kUsbdNotAccessed:
    case kUsbdFifo: return -EALREADY;
    case kUsbdBabbleDetected: return -EOVERFLOW;
    case kUsbdDeviceGone: return -ENODEV;
    case kUsbdCanceled: return -ECONNRESET;
    // Meant for failures only: kUsbdSuccess has no case and would also end up as -EINVAL.
    default: return -EINVAL;
  }
}

// The Linux numbers run one higher and have an extra 4 in between, so 2 becomes 3 but 3 becomes 5.
// A result of 0 marks an input outside 0 to 3.
int speed_win2linux(int speed) {
  switch (speed) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 5;
    default: return 0;
  }
}

// Folds the wider Linux range into 0 to 3: 4 joins 3 as 2, and 6 joins 5 as 3. Linux 1 is served
// by the default, so here 0 is a proper speed as well as the answer for unknown input.
int speed_linux2win(int speed) {
  switch (speed) {
    case 2: return 1;
    case 3:
    case 4: return 2;
    case 5:
    case 6: return 3;
    default: return 0;
  }
}

}  // namespace tilo

int usbd_status_from_errno(int error, bool fromCompletedUrb) {
  using namespace tilo;
  std::uint32_t status;
  // Accepts both -EPIPE and EPIPE. Widening before the negation matters for the smallest int,
  // whose positive value does not fit in an int; it then reaches the default.
  switch (error < 0 ? -static_cast<long long>(error) : error) {
    case 0: status = kUsbdSuccess; break;
    case EPERM:
    case ENOEXEC:
    case EXDEV:
    case EINVAL:
    case EFBIG:
    case EMSGSIZE: status = kUsbdInvalidParameter; break;
    // The kernel completes an unlinked URB with one of these two, so both mean a cancelled
    // transfer.
    case ENOENT:
    case ECONNRESET: status = kUsbdCanceled; break;
    case EIO: status = kUsbdXactError; break;
    // Counterpart of kErrorIsoBadStartFrame, which mapErrorCode turns into -EAGAIN.
    case EAGAIN: status = kUsbdBadStartFrame; break;
    case ENOMEM: status = kUsbdInsufficientResources; break;
    case EBUSY: status = kUsbdErrorBusy; break;
    case ENODEV:
    case ESHUTDOWN:
    case EHOSTUNREACH: status = kUsbdDeviceGone; break;
    case ENOSPC: status = kUsbdNoBandwidth; break;
    case EPIPE: status = fromCompletedUrb ? kUsbdStallPid : kUsbdEndpointHalted; break;
    case EIDRM: status = kUsbdBadEndpointAddress; break;
    case ETIME: status = kUsbdDevNotResponding; break;
    case ENOSR: status = kUsbdDataUnderrun; break;
    case ECOMM: status = kUsbdDataOverrun; break;
    case EPROTO: status = kUsbdBtstuff; break;
    case EOVERFLOW: status = kUsbdBabbleDetected; break;
    case EILSEQ: status = kUsbdCrc; break;
    case ETIMEDOUT: status = kUsbdTimeout; break;
    case EREMOTEIO: status = kUsbdErrorShortTransfer; break;
    // An errno without a case still becomes an error code, so an unexpected failure cannot pass
    // for success.
    default: status = kUsbdInternalHcError; break;
  }
  // Each code set above except kUsbdSuccess has the top bit set, so the int is negative exactly
  // for failures, which is the sign get_usbd_status tests.
  return static_cast<int>(status);
}
