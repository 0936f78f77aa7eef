// corvaned-sim: corvaned with the stand-in virtual host controller behind the
// controller seam, so that a node runs whole on a machine without the
// controller's kernel driver. Same command line, root and files as corvaned.
#include "service/service_main.h"
#include "testing/vhci/stand_in_controller.h"
#include "usb/engine/vhci/controller_device.h"

int main(int argc, char** argv) {
  // Lives as long as the process; installed before the controller starts.
  auto* controller = new corvane::testing::StandInController();
  vhci::setControllerDevice(controller);
  corvane::ServiceMain(argc, argv);
}
