// Texts from the engine service's control socket and from sysfs names reach
// these helpers: prefixes, escaped name=value lists, bus-port names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usb/engine/core/bus_ports.h"
#include "usb/engine/core/text_helpers.h"

// Runs one text through each helper and traps on a message length over 4095, or on a list or
// bus-port name whose values change when written out and read again. The other results are
// dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int length = quenmark::decodeMsgLength(text.data(), static_cast<unsigned>(text.size()));
  if (length > 4095) __builtin_trap();

  std::vector<std::string> tokens;
  if (quenmark::split_and_unescape(tokens, text, ',') && !text.empty()) {
    std::string joined;
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (i) joined += ',';
      // A comma inside a token is escaped, so that only the commas added between tokens split the
      // joined text.
      joined += quenmark::escape(tokens[i], ",");
    }
    std::vector<std::string> again;
    if (!quenmark::split_and_unescape(again, joined, ',') || again != tokens) __builtin_trap();
  }
  quenmark::NameValues pairs;
  quenmark::parseNameValues(pairs, text);

  int bus = 0;
  std::vector<int> ports;
  if (quenmark::splitBusPorts(bus, ports, text)) {
    int bus2 = 0;
    std::vector<int> ports2;
    // Compares the parsed numbers, not the text, so another spelling of the same name passes.
    if (!quenmark::splitBusPorts(bus2, ports2, quenmark::joinBusPorts(bus, ports)) ||
        bus2 != bus || ports2 != ports)
      __builtin_trap();
  }
  quenmark::split(text, 3);
  quenmark::rsplit(text, -1);
  return 0;
}
