#pragma once

#include <cstddef>
#include <cstdint>

// Sizes of the hub IOCTL and bus-interface structures answered by the
// sharing side, and the bus bandwidth the attaching node is told about.
namespace tilo {

inline constexpr std::size_t kUsbBusNotificationSize = 16;
inline constexpr std::size_t kUsbTopologyAddressSize = 32;
inline constexpr std::size_t kUsbNodeInformationSize = 76;
inline constexpr std::uint32_t kAcquireBusInfo = 5;
inline constexpr std::uint32_t kUsbdiVersion = 0x600;
inline constexpr std::uint32_t kHcdiOptionFlags = 0x2C3;

// Bandwidth in kbit/s of a bus at this Linux speed; 0 for unknown values.
int get_bus_bandwidth(int speed);

}  // namespace tilo
