/*
 * Sends select-configuration and select-interface URBs to the Linux server side and checks the
 * answer bytes, the dispatcher's current configuration, the kernel object's state and the log.
 * Each test calls start() first. A select-interface request also needs the configuration handle
 * read from an earlier selection's answer. In the 64-bit layout that handle sits at offset 32 of a
 * select-configuration answer and the interface records begin at 40, which is where the sums in
 * the checks come from.
 */
#include "tests/usb/engine/linux_server/linux_server_harness.h"

namespace corvane::testing::usb {
namespace {

class SelectConfigTest : public LinuxServerTest {
 protected:
  // Select-configuration URB for the simulated device followed by `config`.
  Bytes selectUrb(bool x64, const Bytes& config) {
    // Interface 0 gets three pipe slots and interface 1 none. In the 64-bit layout that makes 40 +
    // (24 + 3 * 24) + 24 = 160 bytes, so the appended descriptor starts at 160, an offset the
    // tests below rely on.
    Bytes urb = SelectConfiguration({{0, 0, {{}, {}, {}}}, {1, 0, {}}}, x64);
    urb.insert(urb.end(), config.begin(), config.end());
    return urb;
  }
  // Each call returns a separate vector, so a begin() and an end() taken from two calls do not
  // belong together.
  Bytes config() { return SimDevice(device).configDescriptor(); }
};

// `at` is the offset of the pipe record, not of the handle, which lies 8 bytes into the 24-byte
// record.
std::uint64_t pipeHandle(const Bytes& data, std::size_t at) { return tilo::le::get64(data.data(), at + 8); }

TEST_F(SelectConfigTest, SelectionFillsHandlesAndClaimsInterfaces) {
  start();
  const Answer answer = selectConfiguration(10);
  ASSERT_EQ(answer.urbStatus(), 0u);
  EXPECT_EQ(answer.status(), tilo::kStatusSuccess);
  // Interface 0 at 40: three pipes filled from the descriptors.
  const auto& d = answer.data;
  EXPECT_NE(tilo::le::get64(d.data(), 32), 0u);  // ConfigurationHandle
  EXPECT_EQ(d[40 + 4], 0xff);                     // class
  EXPECT_NE(tilo::le::get64(d.data(), 40 + 8), 0u);
  // The record's fixed part takes 24 bytes and each pipe another 24, so the pipes start at 64, 88
  // and 112, with the endpoint address at byte 2 of each.
  const std::size_t pipe0 = 40 + 24;
  EXPECT_EQ(d[pipe0 + 2], 0x01);
  EXPECT_EQ(tilo::le::get16(d.data(), pipe0), 512u);
  EXPECT_EQ(tilo::le::get32(d.data(), pipe0 + 4), 2u);  // bulk
  EXPECT_EQ(d[pipe0 + 24 + 2], 0x81);
  EXPECT_EQ(d[pipe0 + 48 + 2], 0x83);
  EXPECT_EQ(tilo::le::get32(d.data(), pipe0 + 48 + 4), 3u);  // interrupt
  // Interface 1 is claimed too, although its selected setting has no pipes.
  EXPECT_EQ(kernel.claimedInterfaces(kDeviceNode), (std::set<int>{0, 1}));
  // The descriptor travels back after the URB.
  EXPECT_EQ(Bytes(d.begin() + 160, d.end()), config());

  // Selecting again hands out new handles; the old ones are gone.
  const Answer again = selectConfiguration(11);
  ASSERT_EQ(again.urbStatus(), 0u);
  EXPECT_NE(tilo::le::get64(again.data.data(), 32), tilo::le::get64(d.data(), 32));
  EXPECT_NE(pipeHandle(again.data, pipe0), pipeHandle(d, pipe0));
  // From here on this local hides the fixture's config(), so the descriptor comparison above has
  // to come first.
  const auto config = dispatcher().currentConfig();
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->getEndpoint(pipeHandle(d, pipe0)));
  EXPECT_TRUE(config->getEndpoint(pipeHandle(again.data, pipe0)));
}

TEST_F(SelectConfigTest, SelectInterfaceAnswersTheNewAlternateSetting) {
  start();
  const Answer config = selectConfiguration(10);
  const std::uint64_t handle = tilo::le::get64(config.data.data(), 32);

  // No pipes listed, one pipe slot: the answer lists both endpoints.
  Bytes urb = SelectInterface({1, 1, {{}}}, handle, true);
  // The pipe count lies 16 bytes into the interface record, which starts at 32 here. Only the
  // count is cleared; the URB keeps its one slot and its 32 + 24 + 24 = 80 bytes.
  tilo::le::put32(urb.data(), 32 + 16, 0);
  const Answer answer = request(urbRecord(11, urb));
  ASSERT_EQ(answer.urbStatus(), 0u);
  // Two endpoints need 32 + 24 + 2 * 24 = 104 bytes, so the answer outgrows the 80-byte request,
  // and its Length field and pipe count must follow.
  ASSERT_EQ(answer.data.size(), 104u);
  EXPECT_EQ(tilo::le::get16(answer.data.data(), 0), 104u);
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 32 + 16), 2u);
  EXPECT_EQ(answer.data[32 + 24 + 2], 0x02);
  EXPECT_EQ(answer.data[32 + 48 + 2], 0x82);
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 32 + 24 + 4), 1u);  // isochronous
  const std::uint64_t isoHandle = pipeHandle(answer.data, 32 + 48);
  ASSERT_TRUE(dispatcher().currentConfig()->getEndpoint(isoHandle));

  // A zero-pipe URB sized for two pipes is filled from the model when the
  // model holds that alternate setting, and refused otherwise.
  Bytes sized = SelectInterface({1, 1, {{}, {}}}, handle, true);
  tilo::le::put32(sized.data(), 32 + 16, 0);
  EXPECT_EQ(request(urbRecord(12, sized)).urbStatus(), 0u);
  // The requests above left interface 1 at setting 1, so setting 0 is not the one the model holds.
  // With a count of zero the length rule then expects one slot, 80 bytes, but this URB has two
  // slots and 104 bytes.
  Bytes other = SelectInterface({1, 0, {{}, {}}}, handle, true);
  tilo::le::put32(other.data(), 32 + 16, 0);
  log.Clear();
  EXPECT_EQ(request(urbRecord(13, other)).urbStatus(), tilo::kUsbdInvalidParameter);
  EXPECT_TRUE(log.Contains("hdr.Length 104 != expected 80"));
}

TEST_F(SelectConfigTest, SelectInterfaceNeedsTheCurrentConfigurationHandle) {
  start();
  const Answer first = selectConfiguration(10);
  const std::uint64_t stale = tilo::le::get64(first.data.data(), 32);
  ASSERT_EQ(selectConfiguration(11).urbStatus(), 0u);
  // Taken after both selections, so the comparison at the end covers the refused request alone.
  const std::size_t submitted = kernel.submittedCount(kDeviceNode);
  log.Clear();
  const Answer answer = request(urbRecord(12, SelectInterface({1, 1, {{}, {}}}, stale, true)));
  EXPECT_EQ(answer.urbStatus(), tilo::kUsbdInvalidParameter);
  EXPECT_TRUE(log.Contains("[S] Wrong configuration handle"));
  EXPECT_EQ(kernel.submittedCount(kDeviceNode), submitted);
}

TEST_F(SelectConfigTest, NullDescriptorUnconfiguresTheDevice) {
  start();
  ASSERT_EQ(selectConfiguration(10).urbStatus(), 0u);
  // These 40 bytes end right after the configuration handle. The zero at offset 2 is the
  // select-configuration function code, and the descriptor pointer at 24 is null.
  Bytes urb(40, 0);
  tilo::le::put16(urb.data(), 0, 40);
  const Answer answer = request(urbRecord(11, urb));
  EXPECT_EQ(answer.urbStatus(), 0u);
  EXPECT_FALSE(dispatcher().currentConfig());
  EXPECT_TRUE(log.Contains("null usb_config_descriptor -> unconfigure device, irp 11"));
  // The device was reopened after unconfiguring.
  EXPECT_EQ(kernel.openFiles(kDeviceNode), 1);
}

TEST_F(SelectConfigTest, LengthRulesRefuseMalformedSelections) {
  start();
  const Bytes good = selectUrb(true, config());

  // One byte less than the 40-byte fixed part.
  Bytes tooShort(39, 0);
  tilo::le::put16(tooShort.data(), 0, 39);
  Bytes extraByte = good;
  extraByte.push_back(0);
  Bytes noRoom = SelectConfiguration({{0, 0, {{}, {}, {}}}, {1, 0, {}}}, true);
  // Three bytes after the URB are too few for the 9-byte configuration descriptor header.
  noRoom.insert(noRoom.end(), {9, 2, 0});
  // Pipe counts that disagree with the records' own lengths.
  Bytes miscounted = good;
  // The record of interface 0 still has its length of 96 bytes for three pipes, while a count of 2
  // accounts for only 24 + 2 * 24 = 72.
  tilo::le::put32(miscounted.data(), 40 + 16, 2);
  // A descriptor whose interfaces do not add up.
  Bytes badDescriptor = selectUrb(true, config());
  // Byte 4 of the descriptor is bNumInterfaces; the configuration carries two interfaces, not
  // five.
  badDescriptor[160 + 4] = 5;
  // Interface records that do not match the descriptor's interfaces.
  Bytes wrongInterfaces = SelectConfiguration({{0, 0, {{}, {}, {}}}}, true);
  const Bytes c = config();
  wrongInterfaces.insert(wrongInterfaces.end(), c.begin(), c.end());

  struct Case {
    const char* what;
    Bytes urb;
    std::uint32_t urbStatus;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"URB shorter than its header", tooShort, tilo::kUsbdInvalidParameter, "cfg check #1:"},
      {"descriptor header missing", noRoom, tilo::kUsbdInvalidParameter, "cfg check #2:"},
      {"one byte beyond wTotalLength", extraByte, tilo::kUsbdInvalidParameter, "cfg check #3:"},
      {"pipe count beyond the record", miscounted, tilo::kUsbdInvalidParameter, "cfg check #4:"},
      {"interfaces that do not add up", badDescriptor, tilo::kUsbdInvalidConfigurationDescriptor,
       "Wrong usb_config_descriptor"},
      {"fewer interface records than interfaces", wrongInterfaces, tilo::kUsbdInvalidParameter,
       "cfg check #4:"},
  };
  std::uint32_t irp = 20;
  for (const auto& c : cases) {
    // Without this, a check name logged by an earlier case could satisfy a later one; two of the
    // cases expect the same "cfg check #4:".
    log.Clear();
    const Answer answer = request(urbRecord(irp++, c.urb));
    EXPECT_EQ(answer.urbStatus(), c.urbStatus) << c.what;
    EXPECT_TRUE(log.Contains(c.name)) << c.what;
  }
  // Has to run before the accepted selection below. It shows that no refused request got as far as
  // claiming an interface.
  EXPECT_TRUE(kernel.claimedInterfaces(kDeviceNode).empty());

  // The 32-bit layout of the same selection is accepted.
  const Answer x86 = request(urbRecord(irp++, selectUrb(false, config()), false));
  EXPECT_EQ(x86.urbStatus(), 0u);
  // With 4-byte pointers the header takes 16 bytes and the descriptor pointer 4, which puts the
  // configuration handle at 20 instead of 32.
  EXPECT_NE(tilo::le::get32(x86.data.data(), 20), 0u);
}

TEST_F(SelectConfigTest, SelectInterfaceLengthRules) {
  start();
  const std::uint64_t handle = tilo::le::get64(selectConfiguration(10).data.data(), 32);
  Bytes surplus = SelectInterface({1, 1, {{}, {}}}, handle, true);
  Bytes withExtra = surplus;
  withExtra.push_back(0);
  Bytes headerOnly(40, 0);
  tilo::le::put16(headerOnly.data(), 0, 40);
  // Function code 1 selects an interface. Its record would start at 32, so 40 bytes leave only 8
  // for a fixed part of 24.
  tilo::le::put16(headerOnly.data(), 2, 1);
  Bytes hugePipes = surplus;
  // A size computed in 32 bits would wrap: 56 + 24 * 0xFFFFFFFF comes to 32, which would seem to
  // fit the URB's 104 bytes. The check has to hold for such a count too.
  tilo::le::put32(hugePipes.data(), 32 + 16, 0xFFFFFFFF);

  struct Case {
    const char* what;
    Bytes urb;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"data after the URB", withExtra, "if check #1:"},
      {"no room for the interface record", headerOnly, "if check #2:"},
      {"pipe count far beyond the URB", hugePipes, "if check #2:"},
  };
  std::uint32_t irp = 20;
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_EQ(request(urbRecord(irp++, c.urb)).urbStatus(), tilo::kUsbdInvalidParameter) << c.what;
    EXPECT_TRUE(log.Contains(c.name)) << c.what;
  }
}

}  // namespace
}  // namespace corvane::testing::usb
