/*
 * Keeps a set number of bulk URBs in flight on each listed port and reports the bytes moved and
 * the microseconds taken. RunBulkStream checks the words, builds one pattern URB and hands it to
 * StreamOn, on the calling thread for one port and on a thread per port for several. StreamOn
 * trades each good completion for a new submission until the count is used up. An empty string
 * from it means success; any other string becomes the answer.
 */
#include "testing/sim_node/test_port_bulk.h"

#include "testing/sim_node/port_number.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <sstream>
#include <thread>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

// One port's stream: "" when every transfer came back whole, else the answer
// that tells why not.
std::string StreamOn(StandInController& controller, int port, const UrbRequest& pattern,
                     std::size_t size, long long depth, long long count,
                     std::chrono::milliseconds wait) {
  UrbRequest urb = pattern;
  urb.busnum = controller.bus(port);
  urb.devadr = controller.address(port);
  long long left = count;
  std::deque<std::uint64_t> flying;
  // With count 5 and depth 2, two URBs go out here and left becomes 3; each completion below sends
  // one more until left is 0, and the last two are only awaited.
  for (; left > 0 && static_cast<long long>(flying.size()) < depth; --left)
    flying.push_back(controller.submit(urb));
  while (!flying.empty()) {
    auto result = controller.await(flying.front(), wait);
    if (!result) {
      // The URB that timed out is still at the front of the queue, so it is cancelled along with
      // the later ones.
      for (const auto handle : flying) controller.cancel(handle);
      return "bulk-stream timeout";
    }
    flying.pop_front();
    if (result->status != 0 || static_cast<std::size_t>(result->actual) != size) {
      for (const auto handle : flying) controller.cancel(handle);
      return "bulk-stream status " + std::to_string(result->status) + " " +
             std::to_string(result->actual);
    }
    // A program reuses its transfer buffers.
    controller.recycle(std::move(*result));
    if (left > 0) {
      flying.push_back(controller.submit(urb));
      --left;
    }
  }
  return {};
}

}  // namespace

std::string RunBulkStream(StandInController& controller, const std::vector<std::string>& words) {
  constexpr int kPorts = 16;
  // Upper bounds for words[2] to words[6]: endpoint, size, depth, count and milliseconds.
  static const long long highs[5] = {255, 16 << 20, 64, 1 << 20, 600000};
  long long value[5] = {};
  if (words.size() != 7) return "error usage: bulk-stream <port> <ep> <size> <depth> <count> <ms>";
  std::vector<int> ports;
  std::istringstream list(words[1]);
  for (std::string item; std::getline(list, item, ',');) {
    int port = 0;
    if (!PortNumber<int>(item, 0, kPorts, port)) return "error bad number " + item;
    // A port named twice would get two streams and so twice the depth in flight.
    if (std::find(ports.begin(), ports.end(), port) != ports.end())
      return "error port " + item + " listed twice";
    ports.push_back(port);
  }
  if (ports.empty()) return "error bad number " + words[1];
  for (int i = 0; i < 5; ++i)
    if (!PortNumber<long long>(words[i + 2], i == 0 ? 0 : 1, highs[i], value[i]))
      return "error bad number " + words[i + 2];
  UrbRequest urb;
  urb.type = 3;
  urb.epadr = static_cast<std::uint8_t>(value[0]);
  const auto size = static_cast<std::size_t>(value[1]);
  if ((urb.epadr & 0x80) != 0) {
    urb.in_length = static_cast<std::int32_t>(size);
  } else {
    urb.out.resize(size);
    for (std::size_t i = 0; i < size; ++i) urb.out[i] = static_cast<std::uint8_t>(i);
  }
  const auto wait = std::chrono::milliseconds(value[4]);
  std::vector<std::string> failures(ports.size());
  const auto start = Clock::now();
  if (ports.size() == 1) {
    failures[0] = StreamOn(controller, ports[0], urb, size, value[2], value[3], wait);
  } else {
    std::vector<std::thread> streams;
    // Each thread writes only its own element of failures, whose size is fixed, so no lock is
    // needed; k is captured by value because the loop goes on changing it.
    for (std::size_t k = 0; k < ports.size(); ++k)
      streams.emplace_back([&, k] {
        failures[k] = StreamOn(controller, ports[k], urb, size, value[2], value[3], wait);
      });
    for (auto& stream : streams) stream.join();
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  for (const auto& failure : failures)
    if (!failure.empty()) return failure;
  // Multiplied in 64 bits: the largest size and count give 2^24 * 2^20 = 2^44 bytes a port.
  const auto bytes = static_cast<std::uint64_t>(size) * static_cast<std::uint64_t>(value[3]) *
                     ports.size();
  return "bulk-stream " + std::to_string(bytes) + " " + std::to_string(micros);
}

}  // namespace corvane::testing
