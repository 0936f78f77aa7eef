#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "usb/engine/usbfs/pnp_info.h"

// Plug-and-play facts the sharing side hands to the attaching node's driver
// stack: interface GUIDs as Windows lays them out and the compatible IDs.
namespace tilo {

using WinGuid = std::array<std::uint8_t, 16>;

// USB_BUS_INTERFACE_USBDI_GUID {b1a96a13-3de0-4574-9b01-c08feab318d6}.
inline constexpr WinGuid kUsbdiInterfaceGuid = {0x13, 0x6a, 0xa9, 0xb1, 0xe0, 0x3d, 0x74, 0x45,
                                                0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6};
// GUID_USBCAMD_INTERFACE {2bcb75c0-b27f-11d1-ba41-00a0c90d2b05}.
inline constexpr WinGuid kUsbcamdInterfaceGuid = {0xc0, 0x75, 0xcb, 0x2b, 0x7f, 0xb2, 0xd1, 0x11,
                                                  0xba, 0x41, 0x00, 0xa0, 0xc9, 0x0d, 0x2b, 0x05};
// GUID_BUS_TYPE_USB {9d7debbc-c85d-11d1-9eb4-006008c3a19a}.
inline constexpr WinGuid kBusTypeUsbGuid = {0xbc, 0xeb, 0x7d, 0x9d, 0x5d, 0xc8, 0xd1, 0x11,
                                            0x9e, 0xb4, 0x00, 0x60, 0x08, 0xc3, 0xa1, 0x9a};

inline constexpr unsigned kUsbcamdVersion200 = 0x200;

// The interface size a requester must give for this USBDI version (0 to 3)
// in the 32-bit or 64-bit layout.
std::size_t usbdiInterfaceSize(unsigned version, bool x64);

// The compatible-ID multi-string of the device, every item NUL-terminated.
std::string make_compatible_ids(const PnPInfo& info);

// "xxxxxxxx-xxxx-xxxx-xx-xx-xx-xx-xx-xx-xx-xx" from a GUID in Windows order.
std::string formatGuid(const std::uint8_t* guid);

}  // namespace tilo
