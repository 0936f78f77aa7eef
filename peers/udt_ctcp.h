#pragma once

#include <udt/ccc.h>

namespace corvane::Net::UDTCC {

// Window-based congestion control for node links over UDT: slow start,
// congestion avoidance and fast recovery, no pacing.
class CTCP : public CCC {
 public:
  void init() override;
  void onACK(int32_t ack) override;
  void onTimeout() override;

  double Window() const { return m_dCWndSize; }
  double SendingPeriod() const { return m_dPktSndPeriod; }
  int Threshold() const { return threshold_; }
  bool SlowStart() const { return slow_start_; }

 protected:
  virtual void ACKAction();
  virtual void DupACKAction();
  // Packets in flight as UDT counts them; tests supply their own.
  virtual int PacketsInFlight();

 private:
  int threshold_ = 83333;
  bool slow_start_ = true;
  int duplicates_ = 0;
  bool have_last_ = false;
  int32_t last_ack_ = 0;
};

}  // namespace corvane::Net::UDTCC
