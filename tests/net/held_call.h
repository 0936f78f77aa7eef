#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/semaphore.h"

namespace corvane::testing {

// An owner's callback that blocks until released and notes its end, to show
// whether ending the owner waits for the thread that runs it. Held by
// shared_ptr in the callback, so a thread the owner did not wait for still
// finds it.
struct HeldCall {
  Core::Semaphore entered;
  Core::Semaphore release;
  Core::Semaphore done;
  std::atomic<bool> ended{false};

  void Run() {
    entered.Signal();
    release.Wait(20000);
    // Still busy for a while after the release, as a handshake would be.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ended = true;
    done.Signal();
  }
  // Releases the call from another thread while the test ends the owner.
  static std::thread ReleaseSoon(const std::shared_ptr<HeldCall>& call) {
    return std::thread([call] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      call->release.Signal();
    });
  }
};

}  // namespace corvane::testing
