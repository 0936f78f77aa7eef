#include "peers/udt_ctcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/semaphore.h"

namespace corvane::Net::UDTCC {
namespace {

// Packets in flight come from the test, not from a UDT connection.
class TestCTCP : public CTCP {
 public:
  int flight = 0;
  void Ack(int32_t ack) { onACK(ack); }

 protected:
  int PacketsInFlight() override { return flight; }
};

TEST(CTCP, InitStartsSlowWithoutPacing) {
  TestCTCP cc;
  cc.init();
  EXPECT_EQ(cc.Window(), 2.0);
  EXPECT_EQ(cc.SendingPeriod(), 0.0);
  EXPECT_EQ(cc.Threshold(), 83333);
  EXPECT_TRUE(cc.SlowStart());
}

TEST(CTCP, SlowStartGrowsByOneUpToTheThresholdThenByOneOverW) {
  TestCTCP cc;
  cc.init();
  cc.flight = 20;
  // A time-out sets a low threshold (10) to reach quickly.
  cc.Ack(1);
  cc.onTimeout();  // T = 10, W = 2, slow start again
  ASSERT_EQ(cc.Threshold(), 10);
  ASSERT_TRUE(cc.SlowStart());
  for (int ack = 2; ack <= 9; ++ack) {
    cc.Ack(ack);
    EXPECT_EQ(cc.Window(), ack + 1.0);
  }
  EXPECT_FALSE(cc.SlowStart());  // W reached 10
  cc.Ack(10);
  EXPECT_DOUBLE_EQ(cc.Window(), 10.0 + 1.0 / 10.0);
  EXPECT_FALSE(cc.SlowStart());
}

TEST(CTCP, DuplicateAcksEnterAndLeaveFastRecovery) {
  struct Case {
    int flight;
    int threshold;
    double window;
  } cases[] = {{0, 2, 5.0}, {3, 2, 5.0}, {4, 2, 5.0}, {5, 2, 5.0}, {6, 3, 6.0}, {41, 20, 23.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flight);
    TestCTCP cc;
    cc.init();
    cc.flight = c.flight;
    cc.Ack(7);  // ACK: W 3
    cc.Ack(7);  // ACK: W 4
    EXPECT_EQ(cc.Window(), 4.0);
    cc.Ack(7);  // DupACK
    EXPECT_EQ(cc.Threshold(), c.threshold);
    EXPECT_EQ(cc.Window(), c.window);
    EXPECT_FALSE(cc.SlowStart());
    cc.Ack(7);  // a fourth grows W by 1
    EXPECT_EQ(cc.Window(), c.window + 1);
    cc.Ack(8);  // a new ACK: W = T, then ACKAction (avoidance: 1/W)
    EXPECT_DOUBLE_EQ(cc.Window(), c.threshold + 1.0 / c.threshold);
  }
}

TEST(CTCP, TimeoutHalvesFlightWithAFloorOfTwo) {
  struct Case {
    int flight;
    int threshold;
  } cases[] = {{3, 2}, {0, 2}, {4, 2}, {9, 4}, {100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flight);
    TestCTCP cc;
    cc.init();
    cc.Ack(1), cc.Ack(2), cc.Ack(3);
    cc.flight = c.flight;
    cc.onTimeout();
    EXPECT_EQ(cc.Threshold(), c.threshold);
    EXPECT_EQ(cc.Window(), 2.0);
    EXPECT_TRUE(cc.SlowStart());
  }
}

// Holds an acknowledgement inside its change of the window until released.
// The semaphores live outside: the derived part is gone while the change
// still runs.
struct Hold {
  Core::Semaphore entered, release, deleting;
};

class HeldCTCP : public CTCP {
 public:
  explicit HeldCTCP(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
  ~HeldCTCP() override { hold_->deleting.Signal(); }
  void Ack(int32_t ack) { onACK(ack); }

 protected:
  void ACKAction() override {
    const std::shared_ptr<Hold> hold = hold_;
    hold->entered.Signal();
    EXPECT_TRUE(hold->release.Wait(20000)) << "the test never released the acknowledgement";
    CTCP::ACKAction();
  }

 private:
  std::shared_ptr<Hold> hold_;
};

// UDT deletes the object on one thread while another may still be in a
// callback: the deletion waits until the callback has changed the window.
TEST(CTCP, DeletionWaitsForAnAcknowledgementUnderWay) {
  auto hold = std::make_shared<Hold>();
  auto* cc = new HeldCTCP(hold);
  cc->init();
  std::thread acking([cc] { cc->Ack(1); });
  ASSERT_TRUE(hold->entered.Wait(20000)) << "the acknowledgement never reached the window";
  std::atomic<bool> deleted{false};
  std::thread deleting([cc, &deleted] {
    delete cc;
    deleted = true;
  });
  EXPECT_TRUE(hold->deleting.Wait(20000)) << "the deletion never started";
  // Nothing may end the deletion now but the release; a short look.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(deleted) << "the object went while its callback ran";
  hold->release.Signal();
  acking.join();
  deleting.join();
  EXPECT_TRUE(deleted);
}

}  // namespace
}  // namespace corvane::Net::UDTCC
