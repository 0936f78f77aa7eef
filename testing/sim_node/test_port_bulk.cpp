#include "testing/sim_node/test_port_bulk.h"

#include "testing/sim_node/port_number.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string RunBulkStream(StandInController& controller, const std::vector<std::string>& words) {
  constexpr int kPorts = 16;
  static const long long highs[6] = {kPorts, 255, 16 << 20, 64, 1 << 20, 600000};
  long long value[6] = {};
  if (words.size() != 7) return "error usage: bulk-stream <port> <ep> <size> <depth> <count> <ms>";
  for (int i = 0; i < 6; ++i)
    if (!PortNumber<long long>(words[i + 1], i == 2 || i == 3 || i == 4 ? 1 : 0, highs[i],
                               value[i]))
      return "error bad number " + words[i + 1];
  const int port = static_cast<int>(value[0]);
  UrbRequest urb;
  urb.busnum = controller.bus(port);
  urb.devadr = controller.address(port);
  urb.type = 3;
  urb.epadr = static_cast<std::uint8_t>(value[1]);
  const auto size = static_cast<std::size_t>(value[2]);
  const bool in = (urb.epadr & 0x80) != 0;
  if (in) {
    urb.in_length = static_cast<std::int32_t>(size);
  } else {
    urb.out.resize(size);
    for (std::size_t i = 0; i < size; ++i) urb.out[i] = static_cast<std::uint8_t>(i);
  }
  const auto wait = std::chrono::milliseconds(value[5]);
  long long left = value[4];
  std::deque<std::uint64_t> flying;
  std::uint64_t bytes = 0;
  const auto start = Clock::now();
  for (; left > 0 && static_cast<long long>(flying.size()) < value[3]; --left)
    flying.push_back(controller.submit(urb));
  while (!flying.empty()) {
    auto result = controller.await(flying.front(), wait);
    if (!result) {
      for (const auto handle : flying) controller.cancel(handle);
      return "bulk-stream timeout";
    }
    flying.pop_front();
    if (result->status != 0 || static_cast<std::size_t>(result->actual) != size) {
      for (const auto handle : flying) controller.cancel(handle);
      return "bulk-stream status " + std::to_string(result->status) + " " +
             std::to_string(result->actual);
    }
    bytes += size;
    // A program reuses its transfer buffers.
    controller.recycle(std::move(*result));
    if (left > 0) {
      flying.push_back(controller.submit(urb));
      --left;
    }
  }
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  return "bulk-stream " + std::to_string(bytes) + " " + std::to_string(micros);
}

}  // namespace corvane::testing
