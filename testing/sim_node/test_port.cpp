#include "testing/sim_node/test_port.h"

#include "testing/sim_node/port_number.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/sim_node/test_port_bulk.h"
#include "testing/sim_node/test_port_copies.h"
#include "testing/sim_node/test_port_device_log.h"
#include "testing/sim_node/test_port_memory.h"
#include "testing/sim_node/test_port_transfers.h"

namespace corvane::testing {

namespace {

using ms = std::chrono::milliseconds;
constexpr int kPorts = 16;  // more than the stand-in's root hubs offer

// Two lower-case digits a byte, so 10 and 255 give "0aff". No bytes give "-", which keeps the
// answer's last field present for a reader that splits at spaces.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text.empty() ? "-" : text;
}

// The reverse of Hex, with "-" for no bytes. Odd lengths and more than 16 MiB of data (two digits
// a byte) are refused. After a false, `out` may hold the bytes read before the bad pair.
bool Bytes(const std::string& hex, std::vector<std::uint8_t>& out) {
  out.clear();
  if (hex == "-") return true;
  if (hex.size() % 2 != 0 || hex.size() > 2 * (16u << 20)) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    long long byte = 0;
    // The added "0x" makes PortNumber read the pair as hex; it must use up both characters, so
    // "1g" fails.
    if (!PortNumber<long long>("0x" + hex.substr(i, 2), 0, 255, byte)) return false;
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return true;
}

}  // namespace

SimTestPort::SimTestPort(StandInController& controller, const std::filesystem::path& root)
    : controller_(controller),
      out_(root / "test-port.out"),
      // An urb line carries up to 16 MiB as hex.
      server_(root / "test-port", 64u << 20, "test port",
              [this](const std::string& line) {
                const std::string answer = Run(line);
                // Opened for each answer and closed when the handler returns, so the line does not
                // linger in a buffer until the next command.
                std::ofstream out(out_, std::ios::app);
                out << answer << "\n";
              }) {}

SimTestPort::~SimTestPort() = default;

std::string SimTestPort::Run(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "error empty command";
  // An empty result means the group does not know the command; the first group to answer ends the
  // search, so the order matters if two accept the same word.
  if (auto answer = RunTransferCommand(controller_, words)) return *answer;
  if (auto answer = RunStreamCommand(stream_, controller_, words)) return *answer;
  if (auto answer = RunDeviceLogCommand(words)) return *answer;
  if (auto answer = RunMemoryCommand(words)) return *answer;
  if (auto answer = RunCopiesCommand(words)) return *answer;
  long long value[9] = {};
  // The numbers are part of the match: "enumerated 0 100" fails the lower limit and falls through
  // to the unknown-command answer.
  if (words[0] == "enumerated" && words.size() == 3 &&
      PortNumber<long long>(words[1], 1, 1000, value[0]) &&
      PortNumber<long long>(words[2], 0, 600000, value[1])) {
    // Polls every port without blocking, since the device may appear on any of them. "enumerated 1
    // 500" repeats the scan every 20 ms for about half a second and names the lowest port that
    // qualifies.
    const auto deadline = std::chrono::steady_clock::now() + ms(value[1]);
    for (;;) {
      for (int port = 1; port <= kPorts; ++port)
        if (controller_.waitEnumerations(port, static_cast<int>(value[0]), ms(0)))
          return "enumerated " + std::to_string(port) + " " +
                 std::to_string(controller_.address(port));
      // Checked after the scan, so a time-out of 0 still looks once.
      if (std::chrono::steady_clock::now() > deadline) return "enumerated timeout";
      std::this_thread::sleep_for(ms(20));
    }
  }
  if (words[0] == "ports-enumerated" && words.size() == 3 &&
      PortNumber<long long>(words[1], 1, kPorts, value[0]) &&
      PortNumber<long long>(words[2], 0, 600000, value[1])) {
    const auto deadline = std::chrono::steady_clock::now() + ms(value[1]);
    for (;;) {
      // Both start afresh in each round, so the answer lists ports seen in one pass and counts
      // none twice.
      std::string ports;
      long long found = 0;
      for (int port = 1; port <= kPorts && found < value[0]; ++port)
        if (controller_.waitEnumerations(port, 1, ms(0))) {
          // The comma goes before every port but the first: a request for two ports, met by 1 and
          // 3, answers "ports-enumerated 1,3".
          ports += (found++ == 0 ? "" : ",") + std::to_string(port);
        }
      if (found == value[0]) return "ports-enumerated " + ports;
      if (std::chrono::steady_clock::now() > deadline) return "ports-enumerated timeout";
      std::this_thread::sleep_for(ms(20));
    }
  }
  if (words[0] == "urb" && words.size() == 11) {
    // Upper limits of words 1 to 8, in the order the fields are filled below. They keep the
    // narrowing casts from cutting off a value; the last one caps the requested input at 16 MiB.
    static const long long highs[8] = {kPorts, 3, 255, 255, 255, 65535, 65535, 16 << 20};
    for (int i = 0; i < 8; ++i)
      if (!PortNumber<long long>(words[i + 1], 0, highs[i], value[i]))
        return "error bad number " + words[i + 1];
    UrbRequest urb;
    if (!Bytes(words[9], urb.out)) return "error bad data";
    if (!PortNumber<long long>(words[10], 0, 600000, value[8])) return "error bad time-out";
    const int port = static_cast<int>(value[0]);
    // The command names a port; bus and address are looked up for each urb, so the client need not
    // follow address changes.
    urb.busnum = controller_.bus(port);
    urb.devadr = controller_.address(port);
    urb.type = static_cast<std::uint8_t>(value[1]);
    urb.epadr = static_cast<std::uint8_t>(value[2]);
    urb.bmRequestType = static_cast<std::uint8_t>(value[3]);
    urb.bRequest = static_cast<std::uint8_t>(value[4]);
    urb.wValue = static_cast<std::uint16_t>(value[5]);
    urb.wIndex = static_cast<std::uint16_t>(value[6]);
    urb.in_length = static_cast<std::int32_t>(value[7]);
    // Only type 2 gets a wLength: the input length if there is one, otherwise the size of the
    // output data. An input length of 18 gives 18; 0 with four output bytes gives 4.
    if (urb.type == 2)
      urb.wLength = static_cast<std::uint16_t>(urb.in_length ? urb.in_length : urb.out.size());
    const auto handle = controller_.submit(urb);
    const auto result = controller_.await(handle, ms(value[8]));
    if (!result) {
      // Nobody will await this handle again, so the urb is withdrawn before the time-out is
      // answered.
      controller_.cancel(handle);
      return "urb timeout";
    }
    // Status, actual length and input bytes; a result with status 0, length 4 and no input reads
    // "urb 0 4 -".
    return "urb " + std::to_string(result->status) + " " + std::to_string(result->actual) + " " +
           Hex(result->in);
  }
  if (words[0] == "bulk-stream") return RunBulkStream(controller_, words);
  // Also reached by known commands with a wrong number of words; an urb with all its words reports
  // its bad field instead.
  return "error unknown command: " + line;
}

}  // namespace corvane::testing
