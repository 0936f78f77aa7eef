#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/base_device.h"

namespace corvane {

// Local devices by text key: the location inside the hot-plug watcher, the
// device id in its reports.
using Devices = std::map<std::string, std::shared_ptr<BaseDevice>>;

}  // namespace corvane
