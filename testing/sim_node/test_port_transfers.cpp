/*
 * Parses the "bulk", "reports" and "detached" commands and runs each to its end on the calling
 * thread. RunTransferCommand checks the numbers and picks the helper; Bulk and Reports send their
 * URBs through Transfer, one at a time, while Detached only polls the port's state. Timeouts and
 * bad statuses come back as answer text, and nullopt is kept for a command that belongs elsewhere.
 */
#include "testing/sim_node/test_port_transfers.h"

#include "testing/sim_node/port_number.h"

#include <charconv>
#include <chrono>
#include <thread>

namespace corvane::testing {

namespace {

// Every number of these commands counts from 0.
bool Count(const std::string& text, long long high, long long& out) {
  return PortNumber<long long>(text, 0, high, out);
}

using ms = std::chrono::milliseconds;
constexpr std::uint8_t kReportEndpoint = 0x83;
constexpr std::uint8_t kBulk = 3;
constexpr std::uint8_t kInterrupt = 1;

// A xorshift generator whose output depends on the seed and length alone, so an IN can be checked
// against data sent earlier with the same seed. A shorter pattern is a prefix of a longer one.
std::vector<std::uint8_t> Pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(length);
  std::uint32_t state = seed * 2654435761u + 0x9e3779b9u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state >> 11);
  }
  return bytes;
}

// A URB to the port's device, awaited; cancelled when it does not complete.
std::optional<UrbResult> Transfer(StandInController& controller, int port, UrbRequest urb,
                                  ms timeout) {
  // Looked up for each transfer, so a device that was enumerated again under a new address is
  // still reached.
  urb.busnum = controller.bus(port);
  urb.devadr = controller.address(port);
  const auto handle = controller.submit(urb);
  auto result = controller.await(handle, timeout);
  if (!result) controller.cancel(handle);
  return result;
}

std::string Bulk(StandInController& controller, int port, std::uint8_t ep, std::size_t length,
                 std::uint32_t seed, ms timeout) {
  const bool in = (ep & 0x80) != 0;
  const auto pattern = Pattern(length, seed);
  UrbRequest urb;
  urb.type = kBulk;
  urb.epadr = ep;
  if (in)
    urb.in_length = static_cast<std::int32_t>(length);
  else
    urb.out = pattern;
  const auto result = Transfer(controller, port, std::move(urb), timeout);
  if (!result) return "bulk timeout";
  std::string answer = "bulk " + std::to_string(result->status) + " " + std::to_string(result->actual);
  if (!in) return answer;
  // Only the bytes that came back are compared: a short or empty IN still says "match" if they
  // agree, and the count before it tells how many there were. A byte past the pattern's end counts
  // as a difference.
  for (std::size_t i = 0; i < result->in.size(); ++i)
    if (i >= pattern.size() || result->in[i] != pattern[i])
      return answer + " differs " + std::to_string(i);
  return answer + " match";
}

std::string Reports(StandInController& controller, int port, int count, ms timeout) {
  std::string seen;
  for (int i = 0; i < count; ++i) {
    UrbRequest urb;
    urb.type = kInterrupt;
    urb.epadr = kReportEndpoint;
    urb.in_length = 8;
    const auto result = Transfer(controller, port, std::move(urb), timeout);
    // The first timeout or bad status ends the run, and the answer keeps the numbers seen so far;
    // a "bad" report does not end it.
    if (!result) return "reports timeout " + seen;
    if (result->status != 0) return "reports " + std::to_string(result->status) + " " + seen;
    const auto& r = result->in;
    // The size is tested first because the indexes that follow need all 8 bytes.
    const bool padded = r.size() == 8 && r[4] == 0xa5 && r[5] == 0xa5 && r[6] == 0xa5 && r[7] == 0xa5;
    if (!seen.empty()) seen += ",";
    // Little-endian: bytes 02 01 00 00 give 2 + 256 = 258. The top byte is widened to unsigned
    // before the shift, so a value from 2^31 up does not turn negative.
    seen += padded ? std::to_string(r[0] | r[1] << 8 | r[2] << 16 | std::uint32_t{r[3]} << 24)
                   : "bad";
  }
  return "reports 0 " + seen;
}

std::string Detached(StandInController& controller, int port, ms timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (controller.portState(port).status & vhci::wire::kConnection) {
    // The port is read before the clock, so a port that is already empty answers "detached" even
    // with a timeout of 0. The 20 ms sleep means a timeout can be reported slightly late.
    if (std::chrono::steady_clock::now() > deadline) return "detached timeout";
    std::this_thread::sleep_for(ms(20));
  }
  return "detached";
}

}  // namespace

std::optional<std::string> RunTransferCommand(StandInController& controller,
                                              const std::vector<std::string>& words) {
  // The conditional yields a temporary string, which the reference keeps alive; with no words it
  // is empty and matches no command.
  const std::string& command = words.empty() ? std::string() : words[0];
  long long v[5] = {};
  constexpr long long kPorts = 16, kMaxMs = 600000;
  if (command == "bulk") {
    if (words.size() != 6 || !Count(words[1], kPorts, v[0]) || !Count(words[2], 255, v[1]) ||
        !Count(words[3], 16 << 20, v[2]) || !Count(words[4], 0xffffffffLL, v[3]) ||
        !Count(words[5], kMaxMs, v[4]))
      return "error usage: bulk <port> <ep> <length> <seed> <ms>";
    return Bulk(controller, static_cast<int>(v[0]), static_cast<std::uint8_t>(v[1]),
                static_cast<std::size_t>(v[2]), static_cast<std::uint32_t>(v[3]), ms(v[4]));
  }
  if (command == "reports") {
    if (words.size() != 4 || !Count(words[1], kPorts, v[0]) || !Count(words[2], 100000, v[1]) ||
        !Count(words[3], kMaxMs, v[2]))
      return "error usage: reports <port> <n> <ms>";
    return Reports(controller, static_cast<int>(v[0]), static_cast<int>(v[1]), ms(v[2]));
  }
  if (command == "detached") {
    if (words.size() != 3 || !Count(words[1], kPorts, v[0]) || !Count(words[2], kMaxMs, v[1]))
      return "error usage: detached <port> <ms>";
    return Detached(controller, static_cast<int>(v[0]), ms(v[1]));
  }
  return std::nullopt;
}

}  // namespace corvane::testing
