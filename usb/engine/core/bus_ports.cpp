/*
 * Converts between Linux bus-port names and a bus number with a port list; finding a device's hub
 * parses the name, drops the last port and joins what remains.
 */
#include "usb/engine/core/bus_ports.h"

#include <climits>

#include "usb/engine/core/text_helpers.h"

namespace quenmark {
namespace {

std::vector<std::string> splitAll(const std::string& text, char separator) {
  // Starting from one empty piece keeps the result non-empty, and "2..3" yields an empty middle
  // piece rather than silently closing the gap.
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == separator)
      pieces.emplace_back();
    else
      pieces.back() += c;
  }
  return pieces;
}

// Bus numbers come from the kernel's names; anything outside int is refused.
bool toBus(int& bus, const std::string& text) {
  long value = 0;
  if (!strtol(value, text, 10) || value > INT_MAX) {
    bus = 0;
    return false;
  }
  // Negative values become 0, which the range test below refuses along with a literal 0.
  bus = value < 0 ? 0 : static_cast<int>(value);
  return bus >= 1;
}

}  // namespace

std::string joinBusPorts(int bus, const std::vector<int>& ports) {
  if (ports.empty()) return "usb" + std::to_string(bus);
  std::string name = std::to_string(bus) + "-";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i) name += '.';
    name += std::to_string(ports[i]);
  }
  return name;
}

bool splitBusPorts(int& bus, std::vector<int>& ports, const std::string& name) {
  const std::vector<std::string> pieces = splitAll(name, '-');
  if (pieces.size() == 2) {
    if (!toBus(bus, pieces[0])) return false;
    const std::vector<std::string> portTexts = splitAll(pieces[1], '.');
    // A bad port further on returns false with the list already resized and partly filled, so the
    // outputs count only after true.
    ports.resize(portTexts.size());
    for (size_t i = 0; i < portTexts.size(); ++i) {
      long value = 0;
      if (!strtol(value, portTexts[i], 10) || value < 1 || value > INT_MAX) return false;
      ports[i] = static_cast<int>(value);
    }
    return true;
  }
  if (pieces.size() == 1) {
    if (name.compare(0, 3, "usb") != 0 || name.find('.') != std::string::npos) return false;
    if (!toBus(bus, name.substr(3))) return false;
    ports.clear();
    return true;
  }
  return false;
}

bool getHubPort(std::string& hub, int& port, const std::string& name) {
  int bus = 0;
  std::vector<int> ports;
  if (!splitBusPorts(bus, ports, name)) return false;
  if (ports.empty()) {
    hub.clear();
    port = 0;
    return true;
  }
  port = ports.back();
  ports.pop_back();
  // For "1-2" the list is empty by now, so the join gives the root hub, "usb1".
  hub = joinBusPorts(bus, ports);
  return true;
}

}  // namespace quenmark
