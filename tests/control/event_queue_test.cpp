// The event queue on its own: duplicates, the bound and the notification.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "control/dll_events.h"
#include "control/event_queue.h"
#include "core/work_loop.h"

namespace {

using namespace corvane;
using namespace corvane::control;

// A tag becomes the event's id, so two calls with the same tag give duplicates. An empty tag
// leaves the member out, and each such event then gets an id of its own.
IDllEvent::Ptr Status(const std::string& tag) {
  Json::Value message(Json::objectValue);
  if (!tag.empty()) message["tag"] = tag;
  return std::make_shared<CDllEventConnectionStatus>(message);
}

// Peek leaves the queue as it is, so this can be called between posts. Entries come oldest first
// as "name:id " with a trailing space; an event with an empty id shows as "status_changed: ".
std::string Names(const CEventQueue& queue) {
  std::string names;
  for (const auto& event : queue.Peek()) names += event->GetName() + ":" + event->GetId() + " ";
  return names;
}

TEST(EventQueue, EqualNameAndIdAreHeldOnceAndNothingIsQueuedWhileOff) {
  auto queue = CEventQueue::Create();
  // While the queue is off, Post returns false and the event is lost, not kept for a later Enable.
  EXPECT_FALSE(queue->Post(std::make_shared<CDllEventStatus>()));
  EXPECT_EQ(queue->Size(), 0u);
  queue->Enable(true);
  EXPECT_TRUE(queue->Post(std::make_shared<CDllEventStatus>()));
  // A duplicate also returns true, so the result does not tell whether the queue grew; the Names
  // check below does.
  EXPECT_TRUE(queue->Post(std::make_shared<CDllEventStatus>()));
  EXPECT_TRUE(queue->Post(std::make_shared<CDllEventComputer>("1")));
  EXPECT_TRUE(queue->Post(std::make_shared<CDllEventComputer>("2")));
  EXPECT_TRUE(queue->Post(std::make_shared<CDllEventComputer>("1")));
  EXPECT_TRUE(queue->Post(Status("t1")));
  EXPECT_TRUE(queue->Post(Status("t1")));
  EXPECT_TRUE(queue->Post(std::make_shared<CDllEventMiscInfo>()));
  EXPECT_EQ(Names(*queue),
            "status_changed: computer_changed:1 computer_changed:2 connection_status:t1 misc_info: ");
  // Taken off, an event may come again.
  EXPECT_EQ(queue->Pop()->GetName(), "status_changed");
  queue->Post(std::make_shared<CDllEventStatus>());
  // Five were held, Pop left four, and the repeated status event counts as new.
  EXPECT_EQ(queue->Size(), 5u);
  // Untagged JSON events and chat events are all distinct.
  const auto a = Status(""), b = Status("");
  EXPECT_NE(a->GetId(), b->GetId());
  EXPECT_NE(IDllChatEvent("chat_message", Json::Value()).GetId(),
            IDllChatEvent("chat_message", Json::Value()).GetId());
}

TEST(EventQueue, AtTheBoundTheOldestConnectionStatusGoesFirst) {
  auto queue = CEventQueue::Create(4);
  queue->Enable(true);
  queue->Post(std::make_shared<CDllEventStatus>());
  queue->Post(Status("c1"));
  queue->Post(std::make_shared<CDllEventComputer>("7"));
  queue->Post(Status("c2"));
  queue->Post(Status("c3"));
  // The fifth post exceeds the bound of 4. The victim is c1, although status_changed is older,
  // because connection statuses are given up before other events.
  EXPECT_EQ(Names(*queue),
            "status_changed: computer_changed:7 connection_status:c2 connection_status:c3 ");
  queue->Post(std::make_shared<CDllEventComputer>("8"));
  queue->Post(std::make_shared<CDllEventComputer>("9"));
  // Posting 8 pushed out c2 and posting 9 pushed out c3, so no connection status is left to give
  // up.
  EXPECT_EQ(Names(*queue), "status_changed: computer_changed:7 computer_changed:8 computer_changed:9 ");
  // Without any, the oldest event goes.
  queue->Post(std::make_shared<CDllEventMiscInfo>());
  EXPECT_EQ(Names(*queue), "computer_changed:7 computer_changed:8 computer_changed:9 misc_info: ");
  // A dropped event is no longer a duplicate.
  queue->Post(std::make_shared<CDllEventStatus>());
  EXPECT_EQ(queue->Peek().back()->GetName(), "status_changed");
}

TEST(EventQueue, AClientThatNeverDrainsKeepsTheNewestAtTheBound) {
  auto queue = CEventQueue::Create();
  queue->Enable(true);
  // Every tag is different, so nothing merges and only the bound limits the size.
  for (int i = 0; i < 100000; ++i) queue->Post(Status("s" + std::to_string(i)));
  const auto events = queue->Peek();
  ASSERT_EQ(events.size(), CEventQueue::kDefaultBound);
  // The survivors are the last kDefaultBound tags in posting order, ending with s99999.
  for (size_t i = 0; i < events.size(); ++i)
    ASSERT_EQ(events[i]->GetId(), "s" + std::to_string(100000 - CEventQueue::kDefaultBound + i));
}

// SetCallback is given a plain function, so its results go through these globals. A test must zero
// callbacks before it installs the callback, or counts from an earlier test carry over.
std::atomic<int> callbacks{0};
std::atomic<int> inside{0};
std::atomic<bool> overlapped{false};
void CountingCallback() {
  // A nonzero previous value means another call is still inside. The sleep below keeps each call
  // open long enough for an overlap to show.
  if (inside.fetch_add(1) != 0) overlapped = true;
  ++callbacks;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  inside.fetch_sub(1);
}

TEST(EventQueue, ABurstLeadsToOneCallbackAndNoneWithoutANewEvent) {
  auto loop = Core::WorkLoop::Create("events");
  loop->Launch(1);
  auto queue = CEventQueue::Create();
  queue->SetLoop(loop);
  callbacks = 0;
  queue->SetCallback(&CountingCallback);
  // Enable was not called here: setting a callback turns the queue on by itself.
  EXPECT_TRUE(queue->Enabled());
  // Posted from the loop itself, so the burst cannot straddle the delay.
  loop->PerformSync([&] {
    for (int i = 0; i < 50; ++i) queue->Post(Status("b" + std::to_string(i)));
  });
  // Waits at most about a second for the first callback; the fixed 100 ms after it gives a surplus
  // one time to appear.
  for (int i = 0; i < 200 && callbacks == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(callbacks, 1);
  EXPECT_EQ(queue->Size(), 50u);
  // Taking one leaves the rest, and no callback follows without a new event.
  queue->Pop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(callbacks, 1);
  queue->Post(std::make_shared<CDllEventStatus>());
  for (int i = 0; i < 200 && callbacks < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The new event is reported although 49 older ones still wait, so notification does not depend
  // on the queue having been empty.
  EXPECT_EQ(callbacks, 2);
  EXPECT_FALSE(overlapped);
  loop->Terminate(true);
}

TEST(EventQueue, WithoutACallbackTheNotificationDoesNotSpin) {
  auto loop = Core::WorkLoop::Create("events");
  loop->Launch(1);
  auto queue = CEventQueue::Create();
  queue->SetLoop(loop);
  queue->Enable(true);
  queue->Post(std::make_shared<CDllEventStatus>());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The one scheduled run has happened and has not scheduled another.
  EXPECT_EQ(loop->GetQueueSize(), 0u);
  // The run without a callback must leave the event queued, since the callback set below has to
  // learn of it.
  EXPECT_EQ(queue->Size(), 1u);
  // A callback set later is told about what waits.
  callbacks = 0;
  queue->SetCallback(&CountingCallback);
  for (int i = 0; i < 200 && callbacks == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(callbacks, 1);
  loop->Terminate(true);
}

}  // namespace
