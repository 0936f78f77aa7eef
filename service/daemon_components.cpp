#include "service/daemon.h"
#include "usb/engine/vhci/driver.h"

namespace corvane {

Daemon::Components Daemon::Components::Real() {
  Components components;
  components.usb_driver_startup = [] { return USB::Driver::Startup(); };
  components.usb_driver_shutdown = [] { USB::Driver::Shutdown(); };
  components.com_driver_startup = [] { return COM::Driver::Startup(); };
  // The interface watcher and the hot-plug watcher join here once they are
  // part of the build.
  components.net_info_launch = [] { return true; };
  components.net_info_terminate = [] {};
  components.usb_notifications_setup = [](DevicesCallback) {};
  return components;
}

}  // namespace corvane
