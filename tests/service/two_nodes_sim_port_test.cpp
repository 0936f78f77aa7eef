// The simulated node's test port: its commands through the pipe, answered in
// order in the output file; what it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "testing/engine_rig/engine_rig.h"
#include "testing/sim_node/test_port.h"
#include "testing/usb/sim_device.h"
#include "tests/support/temp_root.h"

namespace corvane {
namespace {

using testing::SimTestPort;
using testing::StandInController;

// A file that cannot be opened yet reads as empty text instead of failing the test, so the polling
// loops below can call this before the port has written any answer.
std::string Read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Run is called directly, without the pipe, and nothing is attached to the controller. A
// well-formed command therefore ends in its own timeout answer, while a malformed one is refused
// with an error that repeats the whole line or the offending word: 0xc0 is accepted where 0x1c0
// gives "error bad number 0x1c0".
TEST(SimTestPortTest, RefusesWhatItCannotRunAndTimesOutWithoutADevice) {
  testing::TempDir dir;
  StandInController controller;
  SimTestPort port(controller, dir.Path());
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"", "error empty command"},
      {"enumerated 1 0", "enumerated timeout"},
      {"enumerated 0 10", "error unknown command: enumerated 0 10"},
      {"enumerated 1 x", "error unknown command: enumerated 1 x"},
      {"ports-enumerated 1 0", "ports-enumerated timeout"},
      {"ports-enumerated 0 10", "error unknown command: ports-enumerated 0 10"},
      // Only corvaned-sim counts its copies.
      {"copies", "copies uncounted"},
      {"copies now", "error usage: copies"},
      {"urb 1 2 0 0xc0 1 0 0 8 - 10", "urb timeout"},
      {"urb 1 4 0 0xc0 1 0 0 8 - 10", "error bad number 4"},
      {"urb 1 2 0 0x1c0 1 0 0 8 - 10", "error bad number 0x1c0"},
      {"urb 1 2 0 0x40 1 0 0 0 abc 10", "error bad data"},
      {"urb 1 2 0 0x40 1 0 0 0 zz 10", "error bad data"},
      {"urb 1 2 0 0x40 1 0 0 0 - -1", "error bad time-out"},
      {"urb 1 2 0", "error unknown command: urb 1 2 0"},
      {"reset", "error unknown command: reset"},
  };
  for (const auto& c : cases) EXPECT_EQ(port.Run(c.line), c.answer) << c.line;
}

TEST(SimTestPortTest, LinesThroughThePipeAreAnsweredInOrder) {
  testing::TempDir dir;
  StandInController controller;
  SimTestPort port(controller, dir.Path());
  {
    // Both commands go out together when the stream closes at the end of this block, so the port
    // has to split one piece of input into two lines.
    std::ofstream pipe(dir.Path() / "test-port");
    pipe << "enumerated 1 0\nbogus\n";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The answer to the second command is the one holding "bogus", so once it shows up the first
  // should be there too. On a timeout the loop just ends, and the comparison below shows what did
  // arrive.
  while (Read(dir.Path() / "test-port.out").find("bogus") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Comparing the whole file checks the order and also that each command got exactly one line.
  EXPECT_EQ(Read(dir.Path() / "test-port.out"),
            "enumerated timeout\nerror unknown command: bogus\n");
}

TEST(SimTestPortTest, ALineSplitOverWritesIsOneCommandAndThePipeGoesWithThePort) {
  testing::TempDir dir;
  StandInController controller;
  // The port lives only in this block, so that its destructor has run by the last check of the
  // test.
  const auto pipePath = dir.Path() / "test-port";
  {
    SimTestPort port(controller, dir.Path());
    {
      std::ofstream pipe(pipePath);
      pipe << "enumer" << std::flush;
      // The flush sends the first half without its newline, and the pause gives the port time to
      // read it alone. Without them both halves could arrive in one read, and joining them would
      // go untested.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pipe << "ated 1 0\n";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Only one command was sent, so any text in the output ends the wait.
    while (Read(dir.Path() / "test-port.out").empty() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Read(dir.Path() / "test-port.out"), "enumerated timeout\n");
    // Seeing the pipe here gives the later check its meaning: its absence after the block is then
    // due to the port's destruction, not to a wrong path.
    EXPECT_TRUE(std::filesystem::exists(pipePath));
  }
  EXPECT_FALSE(std::filesystem::exists(pipePath));
}

TEST(SimTestPortTest, SeesTheEnumerationAndCarriesTransfersToTheDevice) {
  tilo::testing::EngineRig rig;
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  testing::TempDir dir;
  SimTestPort port(rig.controller(), dir.Path());
  const int kPort = tilo::testing::EngineRig::kPort;
  EXPECT_EQ(port.Run("enumerated 1 5000"),
            "enumerated " + std::to_string(kPort) + " " +
                std::to_string(rig.controller().address(kPort)));
  // The rig brings up one device, so a second enumeration cannot be there, and a wait of 0 ms
  // gives up at once.
  EXPECT_EQ(port.Run("enumerated 2 0"), "enumerated timeout");
  EXPECT_EQ(port.Run("ports-enumerated 1 0"), "ports-enumerated " + std::to_string(kPort));
  EXPECT_EQ(port.Run("ports-enumerated 2 0"), "ports-enumerated timeout");
  const std::string p = std::to_string(kPort);
  const std::string echo = std::to_string(testing::usb::kVendorEcho);
  // The rows depend on their order, as each OUT row leaves the bytes that the next IN row fetches.
  // Sending 00ff7a answers with length 3 and "-" for no data; reading it back answers 3 and the
  // bytes. The last row asks for 512 bytes and gets the 5 that were looped back.
  const struct {
    std::string line, answer;
  } cases[] = {
      // Vendor echo: what goes out comes back.
      {"urb " + p + " 2 0 0x40 " + echo + " 0 0 0 00ff7a 10000", "urb 0 3 -"},
      {"urb " + p + " 2 0 0xc0 " + echo + " 0 0 3 - 10000", "urb 0 3 00ff7a"},
      // The device's bulk loopback: OUT on 0x01, back on 0x81.
      {"urb " + p + " 3 0x01 0 0 0 0 0 0102030405 10000", "urb 0 5 -"},
      {"urb " + p + " 3 0x81 0 0 0 0 512 - 10000", "urb 0 5 0102030405"},
  };
  for (const auto& c : cases) EXPECT_EQ(port.Run(c.line), c.answer) << c.line;
}

TEST(SimTestPortTest, PatternTransfersAndReportsCatchWhatDiffers) {
  tilo::testing::EngineRig rig;
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  testing::TempDir dir;
  SimTestPort port(rig.controller(), dir.Path());
  const int kPort = tilo::testing::EngineRig::kPort;
  // The transfers below need the device, so the test stops here if it never enumerates.
  ASSERT_NE(port.Run("enumerated 1 5000"), "enumerated timeout");
  const std::string p = std::to_string(kPort);
  // The bulk rows work in pairs: the OUT row sends the pattern of its seed, and the IN row
  // compares what returns with the pattern of its own seed. Seed 5 against 5 matches; seed 5
  // against 8 differs at offset 0. The last rows are refused for a missing time, a too large
  // length, port 17 and a port that is no number.
  const struct {
    std::string line, answer;
  } cases[] = {
      {"bulk " + p + " 0x01 4096 5 10000", "bulk 0 4096"},
      {"bulk " + p + " 0x81 4096 5 10000", "bulk 0 4096 match"},
      // Bytes of another seed are caught, at the first that differs.
      {"bulk " + p + " 0x01 300 5 10000", "bulk 0 300"},
      {"bulk " + p + " 0x81 300 8 10000", "bulk 0 300 differs 0"},
      {"reports " + p + " 3 10000", "reports 0 0,1,2"},
      {"detached " + p + " 0", "detached timeout"},
      {"bulk " + p + " 0x01 4096 5", "error usage: bulk <port> <ep> <length> <seed> <ms>"},
      {"bulk " + p + " 0x01 99999999 5 10", "error usage: bulk <port> <ep> <length> <seed> <ms>"},
      {"reports 17 1 10", "error usage: reports <port> <n> <ms>"},
      {"detached x 10", "error usage: detached <port> <ms>"},
  };
  for (const auto& c : cases) EXPECT_EQ(port.Run(c.line), c.answer) << c.line;
}

// A bulk stream carries every transfer of its count through the device's
// loopback and tells the bytes; lists of ports it cannot run are refused
// before anything is submitted.
TEST(SimTestPortTest, BulkStreamsCarryEveryTransferAndRefuseBadPortLists) {
  tilo::testing::EngineRig rig;
  std::string why;
  ASSERT_TRUE(rig.start(&why)) << why;
  testing::TempDir dir;
  SimTestPort port(rig.controller(), dir.Path());
  ASSERT_NE(port.Run("enumerated 1 5000"), "enumerated timeout");
  const std::string p = std::to_string(tilo::testing::EngineRig::kPort);
  // OUT has to run first, since it fills the loopback that the IN stream then empties.
  for (const char* ep : {" 0x01", " 0x81"}) {
    const std::string answer = port.Run("bulk-stream " + p + ep + " 4096 2 5 10000");
    // Five transfers of 4096 bytes make 20480. Only this beginning of the answer is compared,
    // because rfind with position 0 tests for a prefix; what follows the byte count is left open.
    EXPECT_EQ(answer.rfind("bulk-stream 20480 ", 0), 0u) << ep << ": " << answer;
  }
  const struct {
    std::string line, answer;
  } cases[] = {
      {"bulk-stream " + p + "," + p + " 0x81 512 1 1 100", "error port " + p + " listed twice"},
      {"bulk-stream " + p + ",x 0x81 512 1 1 100", "error bad number x"},
      {"bulk-stream " + p + " 0x81 512 0 1 100", "error bad number 0"},
      {"bulk-stream " + p + " 0x81 512 1 1", "error usage: bulk-stream <port> <ep> <size> <depth> <count> <ms>"},
  };
  for (const auto& c : cases) EXPECT_EQ(port.Run(c.line), c.answer) << c.line;
}

}  // namespace
}  // namespace corvane
