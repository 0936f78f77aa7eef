#include "peers/natt_gateway_step.h"

#include "peers/port_mapper.h"

namespace corvane::Net::NATT {

void AddInterfaceGateways(const Net::Info::Interfaces& interfaces) {
  for (const auto& record : interfaces) {
    // A default route without a gateway address names no router to ask.
    if (record.local_address.is_unspecified() || record.gateway.is_unspecified()) continue;
    if (record.gateway_mac == "00-00-00-00-00-00") continue;
    AddGateway(record.local_address, record.gateway);
  }
}

}  // namespace corvane::Net::NATT
