// corvaned-sim: corvaned with the stand-ins a machine without USB lacks: the
// stand-in virtual host controller behind the controller seam, and the
// scripted udev with its simulated devices on a fake usbfs. Devices listed in
// "<root>/udev-plugged" (one command a line, as the pipe takes them) are
// present at start; later ones are plugged and unplugged through the named
// pipe "<root>/udev-commands". Runs in the foreground only
// ("--disable-daemonize"), as the stand-ins' threads do not survive a fork.
// The test port "<root>/test-port" watches and drives the stand-in
// controller from outside (testing/sim_node/test_port.h); in plain builds it
// also tells the payload bytes the program copied ("copies").
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/system_root.h"
#include "service/service_main.h"
#include "testing/sim_node/sim_timings.h"
#include "testing/sim_node/test_port.h"
#include "testing/sim_node/test_port_copies.h"
#include "testing/udev/command_pipe.h"
#include "testing/vhci/stand_in_controller.h"
#include "usb/engine/vhci/controller_device.h"

#ifdef CORVANE_SIM_COUNT_COPIES
#include "bench/usb/engine/copy_counter.h"
#endif

int main(int argc, char** argv) {
  const std::string root = corvane::Core::SystemRoot();
  if (root.empty()) {
    std::fprintf(stderr, "corvaned-sim: CORVANE_ROOT must name the node's root\n");
    return 2;
  }
  if (const char* timings = std::getenv("CORVANE_SIM_TIMINGS")) {
    std::string error;
    if (!corvane::testing::ApplySimTimings(timings, error)) {
      std::fprintf(stderr, "corvaned-sim: CORVANE_SIM_TIMINGS: %s\n", error.c_str());
      return 2;
    }
  }
#ifdef CORVANE_SIM_COUNT_COPIES
  corvane::testing::CountCopiesWith(&bench_copies::now);
#endif
  // Both live as long as the process; installed before anything starts.
  auto* controller = new corvane::testing::StandInController();
  vhci::setControllerDevice(controller);
  static auto* port = new corvane::testing::SimTestPort(*controller, root);
  (void)port;
  auto* udev = new corvane::testing::udev::ProcessUdev(root);
  std::ifstream plugged(root + "/udev-plugged");
  for (std::string line; std::getline(plugged, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string error;
    if (!corvane::testing::udev::CommandPipe::Run(udev->udev(), line, error))
      std::fprintf(stderr, "corvaned-sim: %s: %s\n", line.c_str(), error.c_str());
  }
  corvane::ServiceMain(argc, argv);
}
