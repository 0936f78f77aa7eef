#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <memory>
#include <string>
#include <vector>

#include "core/base_device.h"
#include "core/work_loop.h"
#include "net/io_transport.h"

namespace corvane::USB {

// One USB device carried over one link between two nodes: the sharing side
// serves a local device, the attaching side plugs it into the virtual host
// controller. The device-connection registry creates, feeds and ends it.
class Transport {
 public:
  // The registry's side. Each report runs on the loop the transport names
  // for it, never inside a caller's call.
  class Delegate {
   public:
    virtual ~Delegate();
    virtual void UTLaunched(unsigned id, int result) = 0;
    virtual void UTUpdated(unsigned id, const Json::Value& parameters) = 0;
    virtual void UTClosed(unsigned id, int result) = 0;
    virtual void UTTerminated(unsigned id, int result) = 0;
    virtual bool UTReconnecting(unsigned id) = 0;
    virtual void UTDisconnect(unsigned id) = 0;
  };

  virtual ~Transport();

  virtual bool LaunchUSBServer(std::shared_ptr<BaseDevice> device, int idleSeconds) = 0;
  virtual bool LaunchUSBClient(int idleSeconds) = 0;
  virtual bool LaunchCOMServer(std::shared_ptr<BaseDevice> device, int idleSeconds) = 0;
  virtual bool LaunchCOMClient(const std::string& name, int idleSeconds) = 0;
  virtual void Terminate() = 0;
  virtual void SetCompression(int kind) = 0;
  virtual void SetComportName(const std::string& name) = 0;
  virtual void SetRC4Key(const std::vector<unsigned char>& key) = 0;
  virtual void DisableKeepdev() = 0;
  virtual void GetStatistics(unsigned long long& received, unsigned long long& sent) = 0;
  virtual void GetIdleTimeout(bool& restarted, int& seconds) = 0;
  virtual bool SetIoTransport(std::shared_ptr<IO::Transport> transport,
                              const std::vector<unsigned char>& key) = 0;
  virtual bool IsKeepdevEnabled() const = 0;
  virtual bool IsWaitingReconnect() const = 0;
  virtual bool GetReconnectTimeout(boost::posix_time::ptime& start, long& seconds) const = 0;

  // The transport holds `delegate`, and so does each report on its way to
  // it: a report queued when its owner ends still reaches a live object.
  // `delegateLoop` runs its reports.
  static std::shared_ptr<Transport> Create(unsigned id, int compression, bool keepdev,
                                           std::shared_ptr<IO::Transport> transport,
                                           std::shared_ptr<Delegate> delegate,
                                           Core::WorkLoop::Ptr delegateLoop);
};

}  // namespace corvane::USB
