#pragma once

#include <cstdint>
#include <memory>

#include "usb/engine/core/urb.h"
#include "usb/engine/descriptors/descriptor_model.h"

// Endpoints of the current configuration by the pipe handles the attaching
// side names, and the transfer sizes they allow.
namespace tilo {

// The endpoint of `config` with this handle; empty while unconfigured or when
// no endpoint has it (a handle of a replaced interface included).
EndpointDescr::Ptr getEndpoint(const std::shared_ptr<ConfigurationDescr>& config,
                               std::uint64_t handle);


// Ceiling of any one bulk or interrupt transfer, whatever the endpoint says.
inline constexpr std::uint32_t kMaxBulkTransferLength = 16u << 20;

// Largest bulk or interrupt transfer the endpoint takes: its maximum transfer
// size (when known) within kMaxBulkTransferLength.
std::uint32_t maxTransferLength(const EndpointDescr& endpoint);

bool isInEndpoint(const EndpointDescr& endpoint);

}  // namespace tilo
