#include "peers/udt_ctcp.h"

#include <atomic>

namespace corvane::Net::UDTCC {

namespace {

// UDT hands the objects of this file from thread to thread under locks the
// thread sanitizer does not see: each is published here once made, before
// UDT can hand it on, and adopted by the thread that uses or deletes it.
std::atomic<unsigned>& Handovers() {
  static std::atomic<unsigned> count{0};
  return count;
}
void Publish() { Handovers().fetch_add(1, std::memory_order_release); }
void Adopt() { Handovers().load(std::memory_order_acquire); }

}  // namespace

CTCPFactory::~CTCPFactory() { Adopt(); }

CCCVirtualFactory* CTCPFactory::clone() {
  auto* copy = new CTCPFactory;
  Publish();
  return copy;
}

CTCP::~CTCP() {
  Adopt();
  // Waits for a change under way (UDT starts none once the connection has
  // closed) and orders every earlier one before the memory is freed.
  std::lock_guard<std::mutex> lock(mutex_);
}

void CTCP::init() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    m_dPktSndPeriod = 0.0;
    slow_start_ = true;
    threshold_ = 83333;
    m_dCWndSize = 2.0;
    setACKInterval(2);
    setRTO(1000000);
  }
  // UDT runs it right after making the object, on the same thread.
  Publish();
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
  const int half = flight_ / 2;
  if (half < 2) {
    threshold_ = 2;
    m_dCWndSize = 5.0;
  } else {
    threshold_ = half;
    m_dCWndSize = threshold_ + 3;
  }
}

bool CTCP::ThirdDuplicate(int32_t ack) {
  std::lock_guard<std::mutex> lock(mutex_);
  return have_last_ && ack == last_ack_ && duplicates_ == 2;
}

void CTCP::onACK(int32_t ack) {
  Adopt();
  // UDT calls back on one thread, so what ThirdDuplicate saw still holds.
  const int flight = ThirdDuplicate(ack) ? PacketsInFlight() : 0;
  std::lock_guard<std::mutex> lock(mutex_);
  flight_ = flight;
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
  Adopt();
  const int flight = PacketsInFlight();
  std::lock_guard<std::mutex> lock(mutex_);
  threshold_ = flight / 2;
  if (threshold_ < 2) threshold_ = 2;
  slow_start_ = true;
  m_dCWndSize = 2.0;
}

int CTCP::PacketsInFlight() {
  const CPerfMon* perf = getPerfInfo();
  return perf ? perf->pktFlightSize : 0;
}

}  // namespace corvane::Net::UDTCC
