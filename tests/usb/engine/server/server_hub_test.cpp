/*
 * Checks the answers to hub-level internal IOCTLs and bus-interface calls against the facts of a
 * sample device. Requests travel through a ServerLink, and its constructor takes the facts, so a
 * test that needs other facts creates another link. A link built with a null pointer has no device
 * facts, which turns some answers into kNoSuchDevice and others into fixed defaults. Where a
 * refusal must leave the data alone, the reply is compared byte for byte with what was sent. The
 * node information test calls the server method directly instead.
 */
#include <gtest/gtest.h>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "tests/usb/engine/server/server_test_support.h"
#include "usb/engine/server/hub_ioctl.h"

using namespace tilo;
using namespace tilo::testing;

namespace {

constexpr std::uint32_t kNotSupported = 0xC00000BB;
constexpr std::uint32_t kInvalidParameter = 0xC000000D;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;
constexpr std::uint32_t kNoSuchDevice = 0xC000000E;
constexpr std::uint32_t kInvalidBufferSize = 0xC0000206;
constexpr std::uint32_t kBufferTooSmall = 0xC0000023;

std::uint32_t status(const std::shared_ptr<WUNP_in>& reply) {
  return static_cast<std::uint32_t>(reply->Status);
}

std::uint32_t field32(const std::shared_ptr<WUNP_in>& reply, std::size_t offset) {
  return le::get32(reply->Data.data(), offset);
}

WUNP_common internal(unsigned function, std::uint32_t irp, std::vector<std::uint8_t> data = {}) {
  return ioctl(WUNP_common::kMajorInternalDeviceControl, function, irp, std::move(data));
}

// Changes only the speed; the other facts remain those of the sample device.
std::shared_ptr<PnPInfo> factsAt(usb_device_speed speed) {
  auto info = sampleFacts();
  info->speed = speed;
  return info;
}

// Bus call 6 with its level at offset 4 and the claimed buffer length at offset 12. The length and
// the real room behind the 48-byte block are separate arguments, so that tests can make them
// disagree.
WUNP_common busInformation(std::uint32_t level, std::uint32_t bufferLength, std::size_t extra) {
  WUNP_common r = busCall(6, 60, extra);
  auto* h = reinterpret_cast<std::uint8_t*>(r.Data.data());
  le::put32(h, 4, level);
  le::put32(h, 12, bufferLength);
  return r;
}

}  // namespace

TEST(ServerHub, BusNotification) {
  ServerLink link;
  std::vector<std::uint8_t> note(16, 0);
  // The first word selects the kind of notification. Kind 5 is answered in place, while kind 6 is
  // refused with the block unchanged.
  note[0] = 5;
  auto reply = link.exchange(internal(264, 1, note));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(field32(reply, 0), 5u);
  EXPECT_EQ(field32(reply, 4), 500000u);
  EXPECT_EQ(field32(reply, 8), 0u);
  EXPECT_EQ(field32(reply, 12), 40u) << "bytes of the UTF-16 name without a NUL";

  note[0] = 6;
  reply = link.exchange(internal(264, 2, note));
  EXPECT_EQ(status(reply), kUnsuccessful);
  EXPECT_EQ(bytesOf(*reply), note);

  reply = link.exchange(internal(264, 3, std::vector<std::uint8_t>(15)));
  EXPECT_EQ(status(reply), kUnsuccessful);

  ServerLink gone(nullptr);
  note[0] = 5;
  reply = gone.exchange(internal(264, 4, note));
  EXPECT_EQ(status(reply), kNoSuchDevice);
  EXPECT_EQ(bytesOf(*reply), note);
}

TEST(ServerHub, ControllerNameAndTopology) {
  ServerLink link;
  auto reply = link.exchange(internal(265, 1, {1, 2}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(bytesOf(*reply), utf16(std::string("EHCI Host Controller") + '\0'));
  // The 20 characters and the NUL take two bytes each. The request held only two bytes, so the
  // reply is not limited to the size of the data sent.
  EXPECT_EQ(reply->Data.size(), 42u);

  reply = link.exchange(internal(271, 2, std::vector<std::uint8_t>(32, 0xAA)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  std::vector<std::uint8_t> expected(32, 0);
  // Three 16-bit port numbers, 3, 2 and 1, each with its low byte first. The rest of the block
  // must be zero, which the 0xAA filling in the request makes visible.
  const std::uint8_t ports[] = {3, 0, 2, 0, 1, 0};
  std::copy(std::begin(ports), std::end(ports), expected.begin() + 16);
  EXPECT_EQ(bytesOf(*reply), expected);

  // A larger block is refused too: the size has to be exactly 32.
  reply = link.exchange(internal(271, 3, std::vector<std::uint8_t>(33, 0xAA)));
  EXPECT_EQ(status(reply), kUnsuccessful);
  EXPECT_EQ(bytesOf(*reply), std::vector<std::uint8_t>(33, 0xAA));

  ServerLink gone(nullptr);
  EXPECT_EQ(status(gone.exchange(internal(265, 4))), kNoSuchDevice);
  reply = gone.exchange(internal(271, 5, std::vector<std::uint8_t>(32, 0xAA)));
  EXPECT_EQ(status(reply), kNoSuchDevice);
  EXPECT_EQ(bytesOf(*reply), std::vector<std::uint8_t>(32, 0xAA));
}

TEST(ServerHub, FixedInternalIoctlAnswers) {
  auto& log = EngineLogCapture::Get();
  ServerLink link;
  struct Case {
    unsigned function;
    std::uint32_t ntstatus;
  };
  const Case cases[] = {{3, 0xC0000002}, {5, 0xC0000002},   {6, 0xC0000002},   {7, 0xC0000002},
                        {8, 0xC0000002}, {9, 0},            {10, 0xC0000002},  {266, kNotSupported},
                        {267, kNotSupported}, {268, kNotSupported}, {269, kNotSupported},
                        {270, kNotSupported}, {272, kNotSupported}, {273, kNotSupported},
                        {274, kNotSupported}, {275, 0xC0000002}};
  for (const Case& c : cases) {
    // Without this, a line logged for an earlier function could satisfy the check for a later one.
    // The function number also serves as the IRP number, which ties the line to its case.
    log.Clear();
    const auto reply = link.exchange(internal(c.function, c.function, {4, 5, 6}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), c.ntstatus) << "function " << c.function;
    EXPECT_EQ(bytesOf(*reply), (std::vector<std::uint8_t>{4, 5, 6}));
    if (c.ntstatus == 0xC0000002) {
      EXPECT_TRUE(log.Contains("is not implemeted, irp " + std::to_string(c.function)))
          << "function " << c.function;
    }
  }
}

TEST(ServerHub, BandwidthBySpeed) {
  // Indexed by the Linux speed value. Unknown speed (0) gets the same figure as high speed (3),
  // while 7 lies past the last speed and gives 0.
  const int expected[] = {500000, 1500, 12000, 500000, 500000, 5000000, 10000000, 0};
  for (int speed = 0; speed < 8; ++speed) {
    EXPECT_EQ(get_bus_bandwidth(speed), expected[speed]) << "speed " << speed;
  }
}

TEST(ServerBusInterface, VersionAndSpeed) {
  auto facts = sampleFacts();
  // Differs from the 0x200 reported without facts, so the value at offset 8 shows which source was
  // used.
  facts->root_hub_bcdUSB = 0x0300;
  ServerLink link(facts);
  auto reply = link.exchange(busCall(3, 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(field32(reply, 4), 0x600u);
  EXPECT_EQ(field32(reply, 8), 0x300u);
  EXPECT_EQ(field32(reply, 12), 0u);

  ServerLink gone(nullptr);
  reply = gone.exchange(busCall(3, 2));
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(field32(reply, 8), 0x200u) << "USB 2.0 without device facts";

  // Four surplus bytes are enough for a refusal, and the version field keeps the zero it was sent
  // with.
  reply = link.exchange(busCall(3, 3, 4));
  EXPECT_EQ(status(reply), kInvalidParameter);
  EXPECT_EQ(field32(reply, 4), 0u) << "nothing written";

  struct Speed {
    std::shared_ptr<PnPInfo> facts;
    std::uint32_t highSpeed, winSpeed;
  };
  // The first number is a yes/no flag for high speed or faster, the second a rank from 0 for low
  // to 3 for super speed. Super speed plus shares rank 3, and missing facts look like low speed.
  for (const Speed& s : {Speed{factsAt(USB_SPEED_LOW), 0, 0}, Speed{factsAt(USB_SPEED_FULL), 0, 1},
                         Speed{factsAt(USB_SPEED_HIGH), 1, 2},
                         Speed{factsAt(USB_SPEED_WIRELESS), 1, 2},
                         Speed{factsAt(USB_SPEED_SUPER), 1, 3},
                         Speed{factsAt(USB_SPEED_SUPER_PLUS), 1, 3}, Speed{nullptr, 0, 0}}) {
    ServerLink l(s.facts);
    auto r = l.exchange(busCall(7, 4));
    ASSERT_TRUE(r);
    EXPECT_EQ(status(r), 0u);
    EXPECT_EQ(field32(r, 4), s.highSpeed);
    EXPECT_EQ(field32(r, 8), s.winSpeed);
  }
  reply = link.exchange(busCall(7, 5, 1));
  EXPECT_EQ(status(reply), kInvalidParameter);
}

TEST(ServerBusInterface, BusInformation) {
  ServerLink link;
  // Level 0.
  auto reply = link.exchange(busInformation(0, 8, 8));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  // The reply header holds the actual length at offset 16 and a status at offset 20. The data of
  // the level follows from offset 48.
  EXPECT_EQ(field32(reply, 16), 8u);
  EXPECT_EQ(field32(reply, 20), 0u);
  EXPECT_EQ(field32(reply, 48), 500000u);
  EXPECT_EQ(field32(reply, 52), 0u);

  // Wrong sizes, levels and lengths leave the header alone.
  struct Refusal {
    const char* what;
    WUNP_common record;
  };
  // The first case claims 8 bytes but brings 12. In the next three the claim and the room agree,
  // so the level or its own size rule has to refuse them. In the last, 0xFFFFFFF0 + 48 would wrap
  // to 32 in 32-bit arithmetic, so the sum needs a wider type.
  for (const Refusal& r :
       {Refusal{"level 0 with 60 bytes", busInformation(0, 8, 12)},
        Refusal{"level 0 with BufferLength 12", busInformation(0, 12, 12)},
        Refusal{"level 1 with BufferLength 8", busInformation(1, 8, 8)},
        Refusal{"level 2", busInformation(2, 16, 16)},
        Refusal{"BufferLength that wraps in 32 bits", busInformation(1, 0xFFFFFFF0u, 16)}}) {
    SCOPED_TRACE(r.what);
    const auto sent = bytesOf(r.record);
    reply = link.exchange(r.record);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), kInvalidBufferSize);
    EXPECT_EQ(bytesOf(*reply), sent);
  }

  // Level 1: the 40-byte name does not fit 16 bytes.
  reply = link.exchange(busInformation(1, 16, 16));
  EXPECT_EQ(status(reply), kInvalidBufferSize);
  // Level 1 puts 12 bytes ahead of the name: 12 + 40 = 52. The refused call still reports this
  // length, and the next request uses it.
  EXPECT_EQ(field32(reply, 16), 52u);
  EXPECT_EQ(field32(reply, 20), kBufferTooSmall);

  // It fits 52.
  reply = link.exchange(busInformation(1, 52, 52));
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(field32(reply, 16), 52u);
  EXPECT_EQ(field32(reply, 20), 0u);
  EXPECT_EQ(field32(reply, 48), 500000u);
  EXPECT_EQ(field32(reply, 56), 40u);
  const auto data = bytesOf(*reply);
  EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 60, data.end()),
            utf16("EHCI Host Controller"));

  // No name at all.
  auto nameless = sampleFacts();
  nameless->root_hub_product.clear();
  ServerLink quiet(nameless);
  WUNP_common r = busInformation(1, 20, 20);
  // Offset 60 is where the name starts. The non-zero byte must come back as zero, so an empty name
  // has to be written and not merely skipped.
  r.Data.bytes()[60] = 0x55;
  reply = quiet.exchange(r);
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(field32(reply, 16), 20u) << "ActualLength is BufferLength";
  EXPECT_EQ(field32(reply, 56), 0u);
  EXPECT_EQ(le::get16(reply->Data.data(), 60), 0u);
}

TEST(ServerBusInterface, ControllerType) {
  auto& log = EngineLogCapture::Get();
  log.Clear();
  ServerLink ehci;
  auto reply = ehci.exchange(busCall(10, 1));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  const auto* h = reinterpret_cast<const std::uint8_t*>(reply->Data.data());
  EXPECT_EQ(le::get32(h, 4), 0x2C3u);
  EXPECT_EQ(le::get16(h, 8), 0x1D6Bu);
  EXPECT_EQ(le::get16(h, 10), 2u);
  EXPECT_EQ(h[12], 0x0C);
  EXPECT_EQ(h[13], 0x03);
  EXPECT_EQ(h[14], 0x01) << "low byte of the root hub's revision";
  EXPECT_EQ(h[15], 0x20);
  EXPECT_EQ(le::get32(h, 16), 0u);
  EXPECT_FALSE(log.Contains("Controller"));

  auto xhci = sampleFacts();
  // Byte 15 of the answer depends on the root hub's product ID: 2 gives 0x20 and 0 gives 0x10. The
  // ID 3 belongs to neither, so the byte becomes 0 and a line is logged.
  xhci->root_hub_pid = 3;
  xhci->root_hub_product = "xHCI Host Controller";
  ServerLink three(xhci);
  reply = three.exchange(busCall(10, 2));
  EXPECT_EQ(reply->Data.bytes()[15], 0);
  EXPECT_TRUE(log.Contains("[S] Unexpected product ID 3 'xHCI Host Controller' of USB Controller"));

  auto misnamed = sampleFacts();
  // The name still says EHCI while the ID now selects OHCI. The ID wins, and the mismatch is only
  // logged.
  misnamed->root_hub_pid = 0;
  ServerLink ohci(misnamed);
  reply = ohci.exchange(busCall(10, 3));
  EXPECT_EQ(reply->Data.bytes()[15], 0x10);
  EXPECT_TRUE(log.Contains(
      "[S] USB Controller name 'EHCI Host Controller', expected 'OHCI Host Controller'"));

  ServerLink gone(nullptr);
  // Without facts the call still answers, with a fixed vendor and device pair and zeros in bytes
  // 14 and 15.
  reply = gone.exchange(busCall(10, 4));
  h = reinterpret_cast<const std::uint8_t*>(reply->Data.data());
  EXPECT_EQ(le::get16(h, 8), 0x8086u);
  EXPECT_EQ(le::get16(h, 10), 0x7112u);
  EXPECT_EQ(h[14], 0);
  EXPECT_EQ(h[15], 0);

  EXPECT_EQ(status(ehci.exchange(busCall(10, 5, 1))), kInvalidParameter);
}

TEST(ServerBusInterface, RefusedAndFixedCalls) {
  auto& log = EngineLogCapture::Get();
  ServerLink link;
  for (unsigned index : {0u, 1u, 2u, 11u, 12u}) {
    EXPECT_EQ(status(link.exchange(busCall(index, index))), 0u) << "index " << index;
  }
  EXPECT_EQ(status(link.exchange(busCall(5, 5))), kNotSupported);

  WUNP_common log8 = busCall(8, 8);
  // Filling everything after the index with 0x11 shows which bytes the server touches. It clears 4
  // to 19, writes a status at 20 and leaves 24 to 47 as they were.
  std::fill(log8.Data.bytes().begin() + 4, log8.Data.bytes().end(), 0x11);
  auto reply = link.exchange(log8);
  EXPECT_EQ(status(reply), kNotSupported);
  std::vector<std::uint8_t> expected(48, 0x11);
  le::put32(expected.data(), 0, 8);
  std::fill(expected.begin() + 4, expected.begin() + 20, 0);
  le::put32(expected.data(), 20, kNotSupported);
  EXPECT_EQ(bytesOf(*reply), expected);
  EXPECT_EQ(status(link.exchange(busCall(8, 9, 2))), kInvalidParameter);

  // Camera calls: with the expected size the result field says so too.
  struct Camera {
    unsigned index;
    std::size_t lengthOffset;  // 0: fixed 48 bytes
    const char* line;
  };
  for (const Camera& c : {Camera{13, 8, "[S] USBCAMD_WaitOnDeviceEvent: PipeIndex 0, BufferLength 64"},
                          Camera{14, 8, "[S] USBCAMD_BulkReadWrite: PipeIndex 0, BufferLength 64"},
                          Camera{15, 0, "[S] USBCAMD_SetIsoPipeState: PipeStateFlags 0, not"},
                          Camera{16, 0, "[S] USBCAMD_CancelBulkReadWrite: PipeIndex 0, not"},
                          Camera{17, 4, "[S] USBCAMD_SetVideoFormat: not implemented"}}) {
    SCOPED_TRACE(c.index);
    // Calls with a length field get 64 bytes behind the fixed block, matching the length written
    // below. The others stay at 48 bytes.
    const std::size_t extra = c.lengthOffset ? 64 : 0;
    WUNP_common call = busCall(c.index, 70, extra);
    if (c.lengthOffset) le::put32(call.Data.data(), c.lengthOffset, 64);
    log.Clear();
    reply = link.exchange(call);
    EXPECT_EQ(status(reply), kInvalidParameter);
    // The NTSTATUS is the same for a right and a wrong size, so this field and the log line are
    // what tell them apart. For call 17, offset 4 also held the length, which the result
    // overwrites.
    EXPECT_EQ(field32(reply, 4), kInvalidParameter);
    EXPECT_TRUE(log.Contains(c.line));

    // The claimed length stays at 64 while the block grows by 52 bytes, so the two no longer
    // agree.
    WUNP_common wrong = busCall(c.index, 71, extra + 52);
    if (c.lengthOffset) le::put32(wrong.Data.data(), c.lengthOffset, 64);
    const auto sent = bytesOf(wrong);
    log.Clear();
    reply = link.exchange(wrong);
    EXPECT_EQ(status(reply), kInvalidParameter);
    EXPECT_EQ(bytesOf(*reply), sent) << "only the NTSTATUS changes";
    EXPECT_TRUE(log.Contains("invalid buf.size"));
  }

  log.Clear();
  reply = link.exchange(busCall(18, 18));
  // The call succeeds although the log says that it belongs on the other side. Only a wrong size
  // makes it fail.
  EXPECT_EQ(status(reply), 0u);
  EXPECT_TRUE(log.Contains("[S] FI_IsochOutTimer: this function should be sent to client only"));
  EXPECT_EQ(status(link.exchange(busCall(18, 19, 1))), kInvalidParameter);
}

// Node information has no route; the class answers it all the same.
TEST(ServerHub, NodeInformation) {
  ServerLink link;
  RecordingServer& server = link.server();
  auto node = [](std::uint32_t type, std::size_t size = 76) {
    auto r = std::make_shared<WUNP_in>();
    r->Irp = 9;
    r->Data = alloc_buffer_data();
    r->Data.resize(size);
    // The type is written only when its four bytes fit, so that the helper can also build shorter
    // blocks.
    if (size >= 4) le::put32(r->Data.data(), 0, type);
    return r;
  };

  server.hub.bDescriptorLength = 9;
  server.hub.bDescriptorType = 0x29;
  server.hub.bNumberOfPorts = 4;
  server.hub.wHubCharacteristics = 0xE9;
  server.hub.bPowerOnToPowerGood = 50;
  server.hub.bHubControlCurrent = 100;
  server.hub.bRemoveAndPowerMask[0] = 0xAB;
  server.hub.bRemoveAndPowerMask[63] = 0xCD;
  auto reply = server.get_node_information(node(0));
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(reply->information(), 76u);
  // The descriptor is packed behind the 4-byte type, which puts a 16-bit field at the odd offset
  // 7. Seven bytes of fields and 64 of mask end at offset 74, so the bus-power flag is byte 75,
  // the last of 76.
  const auto* d = reinterpret_cast<const std::uint8_t*>(reply->Data.data());
  EXPECT_EQ(d[4], 9);
  EXPECT_EQ(d[5], 0x29);
  EXPECT_EQ(d[6], 4);
  EXPECT_EQ(le::get16(d, 7), 0xE9);
  EXPECT_EQ(d[9], 50);
  EXPECT_EQ(d[10], 100);
  EXPECT_EQ(d[11], 0xAB);
  EXPECT_EQ(d[74], 0xCD);
  EXPECT_EQ(d[75], 1) << "HubIsBusPowered";

  // The back end's error becomes a plain kUnsuccessful. It stays set from here on, so the success
  // for type 1 below comes from the device facts and not from a hub query.
  server.hubError = 19;
  EXPECT_EQ(status(server.get_node_information(node(0))), kUnsuccessful);

  EXPECT_EQ(status(server.get_node_information(node(1))), kUnsuccessful) << "not composite";
  auto composite = sampleFacts();
  composite->composite = true;
  server.setPnpInfo(composite);
  reply = server.get_node_information(node(1));
  EXPECT_EQ(status(reply), 0u);
  EXPECT_EQ(le::get32(reply->Data.data(), 4), 2u);

  EXPECT_EQ(status(server.get_node_information(node(2))), kUnsuccessful);
  // The hub error is still set, yet the size status comes back: the size is checked before the
  // back end is asked.
  EXPECT_EQ(status(server.get_node_information(node(0, 75))), kInvalidBufferSize);
  server.setPnpInfo(nullptr);
  EXPECT_EQ(status(server.get_node_information(node(1))), kNoSuchDevice);
}
