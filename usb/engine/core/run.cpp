/*
 * Keeps an io_context running on the calling thread, re-entering it after an exception.
 */
#include "usb/engine/core/run.h"

#include <exception>

#include "usb/engine/core/log.h"

namespace tilo {

void run(boost::asio::io_context& service, const std::function<bool()>& keepRunning,
         const char* name) {
  Log::printf(7, "%s started", name);
  while (!keepRunning || keepRunning()) {
    try {
      service.run();
      // A normal return means the service was stopped or ran out of work, so the loop ends.
      break;
    } catch (const std::exception& error) {
      Log::printf(3, "exception(%s): %s", name, error.what());
    }
  }
  Log::printf(7, "%s stopped", name);
}

}  // namespace tilo
