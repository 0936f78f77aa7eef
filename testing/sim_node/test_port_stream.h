#pragma once

// The test port's background stream (test_port.h): a sequence-numbered bulk
// stream through the simulated device's loopback, run on its own thread so a
// test can cut the link under it and look at the outcome afterwards.
//
//   stream start <port> <size> <window> <ms>
//        message k (k = 1, 2, ...) is <size> bytes (at least 8): k as 64-bit
//        little-endian, then bytes derived from k. It goes OUT on 0x01 and
//        is read back on 0x81; up to <window> such pairs are in flight; each
//        URB may take up to <ms>
//                        -> "stream started" | "error <reason>"
//   stream wait <count> <ms>
//                        waits until <count> messages came back whole or
//                        the stream ended
//   stream stop <ms>     no new messages; waits for those in flight
//   stream status
//        the last three   -> "stream running|stopped|failed <completed> <reason|->"
// A message is completed when its OUT completed with all its bytes and its
// IN gave them back byte for byte; messages are checked in number order and
// the first fault fails the stream.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/vhci/stand_in_controller.h"

namespace corvane::testing {

class PortStream {
 public:
  struct Settings {
    int port = 0;
    std::size_t size = 0;
    std::size_t window = 1;
    std::chrono::milliseconds timeout{0};
  };
  PortStream(StandInController& controller, const Settings& settings);
  ~PortStream();
  PortStream(const PortStream&) = delete;
  PortStream& operator=(const PortStream&) = delete;

  // Message k's bytes.
  static std::vector<std::uint8_t> Message(std::uint64_t k, std::size_t size);

  void Stop();
  // Waits up to `timeout` until `count` messages completed or the stream
  // ended; the status line then.
  std::string Wait(std::uint64_t count, std::chrono::milliseconds timeout);

 private:
  void Run();
  void Fail(const std::string& reason);

  StandInController& controller_;
  const Settings settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool ended_ = false;
  std::uint64_t completed_ = 0;
  std::string failure_;
  std::thread thread_;
};

// The answer to a "stream ..." command line (split into words); nullopt for
// any other command. `stream` holds the stream across commands.
std::optional<std::string> RunStreamCommand(std::unique_ptr<PortStream>& stream,
                                            StandInController& controller,
                                            const std::vector<std::string>& words);

}  // namespace corvane::testing
