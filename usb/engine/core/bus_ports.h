#pragma once

#include <string>
#include <vector>

namespace quenmark {

// Linux bus-port names: "usb<bus>" for a root hub, "<bus>-<port>.<port>..."
// for a device.
std::string joinBusPorts(int bus, const std::vector<int>& ports);
bool splitBusPorts(int& bus, std::vector<int>& ports, const std::string& name);
// The hub a device hangs on and its port there ("1-2.3" gives "1-2" and 3;
// a root hub gives "" and 0).
bool getHubPort(std::string& hub, int& port, const std::string& name);

}  // namespace quenmark
