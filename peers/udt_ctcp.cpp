#include "peers/udt_ctcp.h"

namespace corvane::Net::UDTCC {

void CTCP::init() {
  m_dPktSndPeriod = 0.0;
  slow_start_ = true;
  threshold_ = 83333;
  m_dCWndSize = 2.0;
  setACKInterval(2);
  setRTO(1000000);
}

void CTCP::ACKAction() {
  if (slow_start_) {
    m_dCWndSize += 1.0;
    if (m_dCWndSize >= threshold_) slow_start_ = false;
  } else {
    m_dCWndSize += 1.0 / m_dCWndSize;
  }
}

void CTCP::DupACKAction() {
  slow_start_ = false;
  const int half = PacketsInFlight() / 2;
  if (half < 2) {
    threshold_ = 2;
    m_dCWndSize = 5.0;
  } else {
    threshold_ = half;
    m_dCWndSize = threshold_ + 3;
  }
}

void CTCP::onACK(int32_t ack) {
  if (have_last_ && ack == last_ack_) {
    ++duplicates_;
    if (duplicates_ == 3)
      DupACKAction();
    else if (duplicates_ > 3)
      m_dCWndSize += 1.0;
    else
      ACKAction();
    return;
  }
  if (duplicates_ >= 3) m_dCWndSize = threshold_;
  have_last_ = true;
  last_ack_ = ack;
  duplicates_ = 1;
  ACKAction();
}

void CTCP::onTimeout() {
  threshold_ = PacketsInFlight() / 2;
  if (threshold_ < 2) threshold_ = 2;
  slow_start_ = true;
  m_dCWndSize = 2.0;
}

int CTCP::PacketsInFlight() {
  const CPerfMon* perf = getPerfInfo();
  return perf ? perf->pktFlightSize : 0;
}

}  // namespace corvane::Net::UDTCC
