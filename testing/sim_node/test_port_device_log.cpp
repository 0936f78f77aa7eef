/*
 * Switches request logging on all simulated devices, or merges their logs into one line of number
 * runs. The merge follows the order of devicePaths(), not the time at which the devices took the
 * transfers.
 */
#include "testing/sim_node/test_port_device_log.h"

#include <cstdint>
#include <vector>

#include "testing/usb/fake_usbfs.h"

namespace corvane::testing {

std::optional<std::string> RunDeviceLogCommand(const std::vector<std::string>& words) {
  if (words.empty() || words[0] != "devlog") return std::nullopt;
  // The cast gives null when the current kernel object is not the simulated one.
  auto* usbfs = dynamic_cast<usb::FakeUsbfs*>(&tilo::usbfs::kernel());
  if (!usbfs) return "error no simulated usbfs";
  const auto paths = usbfs->devicePaths();
  if (words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    for (const auto& path : paths) usbfs->setRequestLog(path, words[1] == "on");
    return "devlog " + words[1];
  }
  if (words.size() != 1) return "error bad devlog command";
  // Each device's runs, one after the other, joined where one device's
  // last run and the next one's first go on from each other.
  std::uint64_t count = 0, more = 0;
  std::vector<usb::NumberRun> runs;
  for (const auto& path : paths) {
    const usb::RequestLog log = usbfs->requestLog(path);
    count += log.count();
    more += log.runsNotKept();
    for (const auto& run : log.runs()) {
      // Runs 1-4 and 5-9 merge into 1-9, even across two devices; a repeated 4 after 1-4 starts a
      // run of its own, "1-4,4-4".
      if (!runs.empty() && run.first == runs.back().last + 1)
        runs.back().last = run.last;
      else
        runs.push_back(run);
    }
  }
  std::string text;
  for (const auto& run : runs)
    text += (text.empty() ? "" : ",") + std::to_string(run.first) + "-" + std::to_string(run.last);
  if (more > 0) text += ",+" + std::to_string(more);
  return "devlog " + std::to_string(count) + " " + (text.empty() ? "-" : text);
}

}  // namespace corvane::testing
