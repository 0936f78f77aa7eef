#pragma once

// The simulated node's test port: a named pipe "<root>/test-port" taking one
// command a line, each answered by one line appended to
// "<root>/test-port.out" (the pipe goes when the port stops), so a test outside the process can watch what the
// stand-in host controller enumerates and run transfers on it, as the
// kernel's USB core would for a driver:
//
//   enumerated <count> <ms>     waits until some port's device has been
//                               enumerated <count> times in all
//                               -> "enumerated <port> <address>" | "enumerated timeout"
//   ports-enumerated <n> <ms>   waits until <n> ports' devices have been
//                               enumerated at least once each
//                               -> "ports-enumerated <port>,<port>,..." (the
//                               first <n>, in port order) | "ports-enumerated timeout"
//   urb <port> <type> <ep> <bmRequestType> <bRequest> <wValue> <wIndex>
//       <in_length> <out-hex|-> <ms>
//                               one URB to the port's device (type 0 iso,
//                               1 interrupt, 2 control, 3 bulk; numbers in
//                               decimal or 0x hex)
//                               -> "urb <status> <actual> <in-hex|->" | "urb timeout"
// Pattern transfers and port queries: testing/sim_node/test_port_transfers.h;
// a background stream and the devices' request logs: test_port_stream.h,
// test_port_device_log.h; a timed stream of bulk URBs: test_port_bulk.h;
// the heap: test_port_memory.h; payload copies: test_port_copies.h.
// Anything else is answered "error <reason>".

#include <filesystem>
#include <memory>
#include <string>

#include "testing/sim_node/test_port_stream.h"
#include "testing/support/line_pipe_server.h"
#include "testing/vhci/stand_in_controller.h"

namespace corvane::testing {

class SimTestPort {
 public:
  SimTestPort(StandInController& controller, const std::filesystem::path& root);
  ~SimTestPort();
  SimTestPort(const SimTestPort&) = delete;
  SimTestPort& operator=(const SimTestPort&) = delete;

  // The answer line to one command line.
  std::string Run(const std::string& line);

 private:
  StandInController& controller_;
  std::filesystem::path out_;
  std::unique_ptr<PortStream> stream_;
  LinePipeServer server_;  // last: stops before what its handler uses
};

}  // namespace corvane::testing
