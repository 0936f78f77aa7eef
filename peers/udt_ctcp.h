#pragma once

#include <udt/ccc.h>

#include <mutex>

namespace corvane::Net::UDTCC {

// Window-based congestion control for node links over UDT: slow start,
// congestion avoidance and fast recovery, no pacing.
//
// UDT makes it on the thread that connects or accepts, calls it on its own
// receiving thread and deletes it on its garbage-collection thread once the
// connection has closed, ordered after the last callback only by UDT's own
// flags and delay.
// Each callback changes the state under the object's lock and the destructor
// takes that lock first: a deletion that meets a change under way waits for
// it, and every change is ordered before the memory goes. UDT's count of
// packets in flight is asked before the lock is taken: UDT counts under a
// lock of its own that it holds while it deletes. The handing over between
// UDT's threads is ordered where the thread sanitizer sees it, which does
// not see UDT's locks.
class CTCP : public CCC {
 public:
  ~CTCP() override;
  void init() override;
  void onACK(int32_t ack) override;
  void onTimeout() override;

  double Window() const { return m_dCWndSize; }
  double SendingPeriod() const { return m_dPktSndPeriod; }
  int Threshold() const { return threshold_; }
  bool SlowStart() const { return slow_start_; }

 protected:
  // Under the lock.
  virtual void ACKAction();
  virtual void DupACKAction();
  // Packets in flight as UDT counts them, asked without the lock; tests
  // supply their own.
  virtual int PacketsInFlight();

 private:
  // Whether `ack` would be the third in a row.
  bool ThirdDuplicate(int32_t ack);

  std::mutex mutex_;
  int threshold_ = 83333;
  bool slow_start_ = true;
  int duplicates_ = 0;
  bool have_last_ = false;
  int32_t last_ack_ = 0;
  int flight_ = 0;  // what PacketsInFlight said for the change under way
};

// What UDT_CC is given. UDT clones it for every socket, on the thread that
// sets the option or accepts, and deletes each copy on its garbage-collection
// thread; the making of a copy is ordered before its deletion as the
// congestion control's own handing over is.
class CTCPFactory final : public CCCFactory<CTCP> {
 public:
  ~CTCPFactory() override;
  CCCVirtualFactory* clone() override;
};

}  // namespace corvane::Net::UDTCC
