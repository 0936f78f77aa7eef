#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>

namespace tilo {

// Body of an I/O thread: serves `service` on the calling thread until its run
// returns. A handler that throws a std::exception is logged and the service is
// run again (after asking `keepRunning`, when given), so one failing handler
// never takes the thread down.
void run(boost::asio::io_context& service, const std::function<bool()>& keepRunning,
         const char* name);

}  // namespace tilo
