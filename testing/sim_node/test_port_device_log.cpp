#include "testing/sim_node/test_port_device_log.h"

#include <cstdint>

#include "testing/usb/fake_usbfs.h"

namespace corvane::testing {

std::optional<std::string> RunDeviceLogCommand(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "devlog") return std::nullopt;
  auto* usbfs = dynamic_cast<usb::FakeUsbfs*>(&tilo::usbfs::kernel());
  if (!usbfs) return "error no simulated usbfs";
  const auto paths = usbfs->devicePaths();
  if (words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    for (const auto& path : paths) usbfs->setRequestLog(path, words[1] == "on");
    return "devlog " + words[1];
  }
  if (words.size() != 1) return "error bad devlog command";
  std::size_t count = 0;
  std::string runs;
  std::uint64_t first = 0, last = 0;
  auto close = [&] {
    if (count == 0) return;
    if (!runs.empty()) runs += ",";
    runs += std::to_string(first) + "-" + std::to_string(last);
  };
  for (const auto& path : paths)
    for (const auto& request : usbfs->requestLog(path)) {
      std::uint64_t number = 0;
      for (std::size_t i = 0; i < 8 && i < request.head.size(); ++i)
        number |= std::uint64_t{request.head[i]} << (8 * i);
      if (count == 0 || number != last + 1) {
        close();
        first = number;
      }
      last = number;
      ++count;
    }
  close();
  return "devlog " + std::to_string(count) + " " + (runs.empty() ? "-" : runs);
}

}  // namespace corvane::testing
