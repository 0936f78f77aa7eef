#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include <json/value.h>

#include "usb/devices/usb_transport.h"

namespace corvane {

// Stands between USB transports and the registry that owns them. A transport
// keeps a plain pointer to its delegate for as long as it lives, which may be
// longer than the registry when a bounded wait for its end gave up: the
// transports hold this gate instead, which forwards while the registry is
// there and drops reports once it was closed. A closed gate keeps itself
// alive until every transport it was handed to has reported its end.
class TransportReportGate final : public USB::Transport::Delegate,
                                  public std::enable_shared_from_this<TransportReportGate> {
 public:
  explicit TransportReportGate(USB::Transport::Delegate* target);

  // A transport with this number now reports here.
  void Handed(unsigned id);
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
  std::multiset<unsigned> live_;
  std::shared_ptr<TransportReportGate> self_;
};

}  // namespace corvane
