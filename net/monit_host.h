#pragma once

#include <memory>
#include <string>

namespace corvane::Net {

// A liveness probe target for an outside monitor: a listener on 127.0.0.1
// that accepts every connection and closes it 2 s later. Stopping joins its
// thread, closes the listener and every connection still held.
class MONITHost {
 public:
  using Ptr = std::shared_ptr<MONITHost>;
  virtual ~MONITHost();
  // Any thread, any number of times; also done on destruction.
  virtual void Stop() = 0;
};

namespace Tools {

// Listens on 127.0.0.1 and `port` (backlog 10, SO_REUSEADDR); false when
// the port cannot be had. With `handle`, it receives what stops the host;
// without, the host runs until the process ends.
bool LaunchMONITHost(const std::string& port, MONITHost::Ptr* handle = nullptr);

}  // namespace Tools

using Tools::LaunchMONITHost;

}  // namespace corvane::Net
