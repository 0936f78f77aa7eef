#pragma once

#include "peers/net_info_interface.h"

namespace corvane::Net::NATT {

// The port mapper's share of an interface update: each record seen from a
// local IPv4 address whose gateway was found and looked up in the neighbour
// table goes to AddGateway. Runs on the watcher's thread.
void AddInterfaceGateways(const Net::Info::Interfaces& interfaces);

}  // namespace corvane::Net::NATT
