/*
 * Finds endpoints by pipe handle and tells their direction and transfer limit.
 */
#include "usb/engine/server/endpoint_lookup.h"

#include <algorithm>

namespace tilo {

EndpointDescr::Ptr getEndpoint(const std::shared_ptr<ConfigurationDescr>& config,
                               std::uint64_t handle) {
  if (!config) return nullptr;
  return config->getEndpoint(handle);
}

std::uint32_t maxTransferLength(const EndpointDescr& endpoint) {
  // Zero means the size is unknown, so the ceiling applies; a reported 32 MiB is cut to 16 MiB.
  if (endpoint.maximumTransferSize == 0) return kMaxBulkTransferLength;
  return std::min(endpoint.maximumTransferSize, kMaxBulkTransferLength);
}

bool isInEndpoint(const EndpointDescr& endpoint) { return (endpoint.endpointAddress & 0x80) != 0; }

}  // namespace tilo
