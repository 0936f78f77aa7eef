#pragma once

#include <condition_variable>
#include <mutex>

#include <json/value.h>

#include "usb/devices/usb_transport.h"

namespace corvane {

// Stands between USB transports and the registry that owns them. A
// transport, and each report it has queued, holds this gate rather than the
// registry, so both may outlive the registry (a bounded wait for their end
// gave up, or a report was still on its way when the end came): the gate
// forwards while the registry is there and drops what comes after Close.
class TransportReportGate final : public USB::Transport::Delegate {
 public:
  explicit TransportReportGate(USB::Transport::Delegate* target);

  // Stops forwarding and waits for the reports in progress to return.
  void Close();
  bool IsClosed() const;

  void UTLaunched(unsigned id, int code) override;
  void UTUpdated(unsigned id, const Json::Value& params) override;
  void UTClosed(unsigned id, int code) override;
  void UTTerminated(unsigned id, int reason) override;
  bool UTReconnecting(unsigned id) override;
  void UTDisconnect(unsigned id) override;

 private:
  // The target while open, counted as busy until Leave; null once closed.
  USB::Transport::Delegate* Enter();
  void Leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  USB::Transport::Delegate* target_;
  int busy_ = 0;
};

}  // namespace corvane
