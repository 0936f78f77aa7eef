#pragma once

#include <memory>

#include "peers/net_info_common.h"
#include "peers/net_info_interface.h"

// The process-wide network interface watcher.
namespace corvane::Net::Info {

// Made and started on first use.
std::shared_ptr<Common> GetInstance();
std::shared_ptr<Common> Create();
bool Launch();
int AddClient(ClientCallback callback);
void RemoveClient(int id);
// Stops the watcher's monitor and loop; no callback runs after it returns.
void Terminate();

}  // namespace corvane::Net::Info
