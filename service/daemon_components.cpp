/*
 * Ties the daemon's replaceable component hooks to the real USB, COM and network code. Each hook
 * is a thin lambda that calls one static function, so building the set starts nothing;
 * Daemon::Start and Reset decide when each one runs.
 */
#include <utility>

#include "peers/net_info.h"
#include "service/daemon.h"
#include "usb/devices/notifications.h"
#include "usb/engine/vhci/driver.h"

namespace corvane {

Daemon::Components Daemon::Components::Real() {
  Components components;
  components.usb_driver_startup = [] { return USB::Driver::Startup(); };
  components.usb_driver_shutdown = [] { USB::Driver::Shutdown(); };
  components.com_driver_startup = [] { return COM::Driver::Startup(); };
  components.net_info_launch = [] { return Net::Info::Launch(); };
  components.net_info_terminate = [] { Net::Info::Terminate(); };
  components.usb_notifications_setup = [](DevicesCallback callback) {
    USB::Notifications::Setup(std::move(callback));
  };
  return components;
}

}  // namespace corvane
