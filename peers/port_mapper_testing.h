#pragma once

#include <boost/asio/ip/address_v4.hpp>

// For tests only: bring the process-wide port mapper back to its start.
namespace corvane::Net::NATT::Testing {

// Removes every client, waits until the worker has gone down and forgets every
// gateway. The client id counter keeps counting.
void Reset();
// Forgets one unmanaged gateway, so that it can be probed again.
void ForgetGateway(const boost::asio::ip::address_v4& local,
                   const boost::asio::ip::address_v4& gateway);
// True while a worker thread runs.
bool WorkerRunning();

}  // namespace corvane::Net::NATT::Testing
