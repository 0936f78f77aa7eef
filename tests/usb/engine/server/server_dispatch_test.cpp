/*
 * Sends hand-made IRP records through a ServerLink and checks which are refused and with what
 * status, which get no answer, and which reach the back end. The RecordingServer behind the link
 * notes back-end operations as strings, so a test can tell a request that was turned away from one
 * that was carried out. Further tests compare the handler tables with the expected codes and
 * follow a server's log lines from construction to destruction. The last group calls the answer
 * and text helpers directly, without a link.
 */
#include <gtest/gtest.h>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "tests/usb/engine/server/server_test_support.h"
#include "usb/engine/core/status_codes.h"

using namespace tilo;
using namespace tilo::testing;

namespace {

constexpr std::uint32_t kNotSupported = 0xC00000BB;
constexpr std::uint32_t kNotImplemented = 0xC0000002;
constexpr std::uint32_t kInvalidParameter = 0xC000000D;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;

std::uint32_t status(const std::shared_ptr<WUNP_in>& reply) {
  return static_cast<std::uint32_t>(reply->Status);
}

// Reads the URB's own status, which follows the 16-bit length and function. The data must hold at
// least 8 bytes, so this is used only where a URB is expected in the reply.
std::uint32_t urbStatus(const std::shared_ptr<WUNP_in>& reply) {
  return le::get32(reply->Data.data(), 4);
}

// Internal IOCTL function 0 submits a URB. X64 tells the server the pointer width of the layout,
// and the smallest accepted size depends on it.
WUNP_common submitUrb(std::uint32_t irp, std::vector<std::uint8_t> urb, bool x64 = true) {
  WUNP_common r = ioctl(WUNP_common::kMajorInternalDeviceControl, 0, irp, std::move(urb));
  r.X64 = x64;
  return r;
}

}  // namespace

// Requests the sharing side does not carry out are answered with a Windows
// status, and the URB status where the data holds a URB.
TEST(ServerDispatch, RefusalsCarryTheirStatus) {
  ServerLink link;
  ASSERT_EQ(link.started(), 0);
  struct Case {
    const char* what;
    WUNP_common record;
    std::uint32_t ntstatus;
    // Signed and 64 bits wide, so -1 cannot collide with a 32-bit status whose top bit is set.
    std::int64_t urbStatus;  // -1: URB left alone
  };
  WUNP_common notAMajor = request(0, 1, {1, 2, 3});
  // Access 3 occupies bits 14 and 15 of the control code. Shifting out the two method bits leaves
  // 0xC000 >> 2 = 0x3000 = 12288, the number in the name. The code therefore differs from plain
  // submit, although the data still holds a URB whose status has to be set.
  WUNP_common function12288 = request(WUNP_common::kMajorInternalDeviceControl, 7, urbBytes(9, 24));
  function12288.setIoControlCode(ioctlCode(0, 3, 3));
  WUNP_common nodeInfoAccess = request(WUNP_common::kMajorDeviceControl, 8, {});
  nodeInfoAccess.setIoControlCode(ioctlCode(259, 0, 1));
  // The size cases are one byte short of the limit: 23 of 24 for an x64 URB, 15 of 16 for x86, 47
  // of 48 for a bus-interface call. URB functions from 0x39 up lie past the table, reserved ones
  // have an empty row, and 0x35 and 0x38 have a row that answers "not implemented". An expected
  // URB status of 0 is still compared as a status, unlike -1, which compares the whole data block.
  const Case cases[] = {
      {"major 0", notAMajor, kNotSupported, -1},
      {"device control 258 (node information)",
       ioctl(WUNP_common::kMajorDeviceControl, 258, 2), kNotImplemented, -1},
      {"device control with an access field", nodeInfoAccess, kNotImplemented, -1},
      {"internal IOCTL 2 writes the URB status",
       ioctl(WUNP_common::kMajorInternalDeviceControl, 2, 3, urbBytes(9, 24)), kNotImplemented,
       kUsbdNotSupported},
      {"internal IOCTL 11", ioctl(WUNP_common::kMajorInternalDeviceControl, 11, 4),
       kNotImplemented, -1},
      {"internal IOCTL 276", ioctl(WUNP_common::kMajorInternalDeviceControl, 276, 5),
       kNotImplemented, -1},
      {"internal IOCTL 0 with access 3", function12288, kNotImplemented, kUsbdNotSupported},
      {"internal IOCTL 3", ioctl(WUNP_common::kMajorInternalDeviceControl, 3, 9), kNotImplemented,
       -1},
      {"internal IOCTL 272", ioctl(WUNP_common::kMajorInternalDeviceControl, 272, 10),
       kNotSupported, -1},
      {"submit with an empty data block", submitUrb(11, {}), kInvalidParameter, -1},
      {"x64 URB of 23 bytes", submitUrb(12, urbBytes(7, 23)), kInvalidParameter, -1},
      {"x86 URB of 15 bytes", submitUrb(13, urbBytes(7, 15), false), kInvalidParameter, -1},
      {"URB function 0x39", submitUrb(14, urbBytes(0x39, 24)), kUnsuccessful,
       kUsbdInvalidUrbFunction},
      {"URB function 0xFFFF", submitUrb(15, urbBytes(0xFFFF, 24)), kUnsuccessful,
       kUsbdInvalidUrbFunction},
      {"reserved URB function 0x16", submitUrb(16, urbBytes(0x16, 24)), kNotSupported,
       kUsbdNotSupported},
      {"reserved URB function 0x1D (x86)", submitUrb(17, urbBytes(0x1D, 16), false),
       kNotSupported, kUsbdNotSupported},
      {"reserved URB function 0x2B", submitUrb(18, urbBytes(0x2B, 24)), kNotSupported,
       kUsbdNotSupported},
      {"reserved URB function 0x34", submitUrb(19, urbBytes(0x34, 24)), kNotSupported,
       kUsbdNotSupported},
      {"static streams 0x35", submitUrb(20, urbBytes(0x35, 24)), kNotImplemented, 0},
      {"chained MDL isochronous 0x38", submitUrb(21, urbBytes(0x38, 24)), kNotImplemented, 0},
      {"bus-interface index 19", busCall(19, 22), kInvalidParameter, -1},
      {"bus-interface index 0xFFFFFFFF", busCall(0xFFFFFFFFu, 23), kInvalidParameter, -1},
      {"bus-interface call of 47 bytes",
       request(WUNP_common::kMajorBusInterface, 24, std::vector<std::uint8_t>(47)),
       kInvalidParameter, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint8_t> sent = bytesOf(c.record);
    const auto reply = link.exchange(c.record);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Irp, c.record.Irp);
    EXPECT_EQ(status(reply), c.ntstatus);
    if (c.urbStatus >= 0) {
      EXPECT_EQ(urbStatus(reply), static_cast<std::uint32_t>(c.urbStatus));
    } else {
      EXPECT_EQ(bytesOf(*reply), sent) << "data unchanged";
    }
  }
  EXPECT_TRUE(link.server().calls().empty()) << "no refusal reaches the back end";
}

// Minor 0x0E is an empty row inside the table and 0x1A is the first value past its end. They take
// different paths, which the two log lines (14 and 26 in decimal) tell apart.
TEST(ServerDispatch, UnroutablePlugAndPlayMinorsGetNoAnswer) {
  auto& log = EngineLogCapture::Get();
  log.Clear();
  ServerLink link;
  EXPECT_TRUE(link.sendsNothing(pnp(0x0E, 31)));
  EXPECT_TRUE(link.sendsNothing(pnp(0x1A, 32)));
  EXPECT_TRUE(log.Contains("[S] PnP MinorFunction #14 received without handler"));
  EXPECT_TRUE(log.Contains("[S] IRP_MJ_PNP with unexpected MinorFunction #26 received"));
}

TEST(ServerDispatch, CancelGoesOnlyToTheBackEnd) {
  ServerLink link;
  // The record carries a complete URB, yet the Cancel flag decides: the only recorded call is the
  // cancel for IRP 41, and the URB itself is not run.
  WUNP_common cancel = submitUrb(41, urbBytes(0x17, 136));
  cancel.Cancel = 1;
  EXPECT_TRUE(link.sendsNothing(cancel));
  EXPECT_EQ(link.server().calls(), std::vector<std::string>{"cancel 41"});
  EXPECT_EQ(link.server().irpCount(), 2) << "the cancel and the probe are both counted";
}

// Every code that names a back-end operation reaches it through its table.
TEST(ServerDispatch, BackEndRowsAreReached) {
  ServerLink link;
  struct Case {
    WUNP_common record;
    const char* call;
  };
  const Case cases[] = {
      {pnp(0x00, 51), "start"},
      {pnp(0x02, 52), "remove"},
      {pnp(0x03, 53), "cancel_remove"},
      {pnp(0x14, 54), "pnp_state"},
      {ioctl(WUNP_common::kMajorInternalDeviceControl, 1, 55), "reset_port"},
      {ioctl(WUNP_common::kMajorInternalDeviceControl, 4, 56), "port_status"},
      {busCall(4, 57), "bus_time"},
      {busCall(9, 58), "bus_time_ex"},
      {submitUrb(59, urbBytes(0x07, 24)), "frame_number"},
      {submitUrb(60, urbBytes(0x07, 16), false), "frame_number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const auto reply = link.exchange(c.record);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Irp, c.record.Irp);
    // The reply has to carry the back end's own status, so an answer made up by the dispatcher
    // would not pass.
    EXPECT_EQ(reply->Status, RecordingServer::kBackEndStatus);
    ASSERT_FALSE(link.server().calls().empty());
    EXPECT_EQ(link.server().calls().back(), c.call);
  }
  // Ten cases must leave ten calls. Together with the check of the latest call in the loop, this
  // rules out an operation that runs twice.
  EXPECT_EQ(link.server().calls().size(), std::size(cases));
}

TEST(ServerDispatch, TablesHoldOneRowPerCode) {
  // Empty rows exactly where no request is defined.
  for (unsigned f = 0; f < Server::kUrbFunctionRows; ++f) {
    const bool reserved = f == 0x16 || f == 0x1D || (f >= 0x2B && f <= 0x2F) || f == 0x33 ||
                          f == 0x34;
    EXPECT_EQ(Server::get_urb_handler(f) == nullptr, reserved) << "URB function " << f;
  }
  // The first index past the table must give null as well, not read beyond the last row.
  EXPECT_EQ(Server::get_urb_handler(0x39), nullptr);
  for (unsigned m = 0; m < 0x1A; ++m) {
    EXPECT_EQ(Server::get_pnp_handler(m) == nullptr, m == 0x0E) << "minor " << m;
  }
  for (unsigned f = 0; f < 300; ++f) {
    // Function 2 is a hole in the low block, and 11 to 263 separate it from the high block.
    // Running on to 299 also covers lookups past the last row, 275.
    const bool row = (f <= 10 && f != 2) || (f >= 264 && f <= 275);
    EXPECT_EQ(Server::getIoCtlHandler(f) != nullptr, row) << "IOCTL function " << f;
  }
  for (unsigned i = 0; i < 20; ++i) {
    EXPECT_EQ(Server::get_qi_callback(i) != nullptr, i < 19) << "bus-interface index " << i;
  }
  // The null checks above would still pass with two rows swapped. These comparisons tie row 0 and
  // both ends of the 264 to 275 block to their handlers.
  EXPECT_EQ(Server::getIoCtlHandler(0), &Server::ioctl_usb_submit_urb);
  EXPECT_EQ(Server::getIoCtlHandler(264), &Server::ioctl_usb_get_bus_info);
  EXPECT_EQ(Server::getIoCtlHandler(275), &Server::ioctl_usb_get_device_config_info);
}

TEST(ServerLifecycle, DescriptionStatisticsAndPeerName) {
  auto& log = EngineLogCapture::Get();
  {
    // The enclosing scope destroys the link and its server before the shutdown lines are looked
    // for. The log capture outlives both.
    log.Clear();
    ServerLink link;
    EXPECT_EQ(link.server().sendDeviceName(), 19) << "the attaching side's null record";
    EXPECT_TRUE(log.Contains("[S] sendDeviceName: null device"));

    link.server().peername_received(buffer());
    EXPECT_FALSE(log.Contains("Peer name"));
    // The name is passed as six bytes without a terminating NUL, so its length has to come from
    // the buffer.
    buffer name = alloc_buffer_data();
    name.assign("node-b", 6);
    link.server().peername_received(name);
    EXPECT_TRUE(log.Contains("[S] Peer name: node-b"));

    // These two requests are the ones counted as "irps received 2" at shutdown.
    ASSERT_TRUE(link.exchange(busCall(0, 1)));
    ASSERT_TRUE(link.exchange(busCall(1, 2)));
  }
  EXPECT_TRUE(log.Contains("shutdown: irps received 2, session duration"));
  EXPECT_TRUE(log.Contains("destroyed"));

  // Here the server sits directly on a loopback end that has a device. The 1 in the expected
  // "usb1" is the bus number before the dash in 1-2.3.
  LoopbackNet::Options local;
  local.deviceId = 7099;
  local.device = quenmark::Device("", 5000, "1-2.3");
  local.wireLog = 10;
  LoopbackNet end(local);
  RecordingServer server(&end);
  log.Clear();
  EXPECT_EQ(server.sendDeviceName(), 0);
  EXPECT_TRUE(log.Contains("[S] sendDeviceName: USBHUB=usb1"));
  EXPECT_TRUE(end.wire().empty()) << "the description stays local";
}

TEST(ServerAnswers, WrongSizeAndBadHandle) {
  auto& log = EngineLogCapture::Get();
  log.Clear();
  auto record = std::make_shared<WUNP_in>();
  record->X64 = true;
  record->Irp = 77;
  record->Data = alloc_buffer_data();
  const auto urb = urbBytes(0x09, 128);
  record->Data.assign(urb.data(), urb.size());

  auto answer = makeUrbResponseWrongBufferSize(record, "URB_FUNCTION_X");
  // The helper fills in the record it was given and returns that same pointer, so this compares
  // identity and not content.
  EXPECT_EQ(answer, record);
  EXPECT_EQ(static_cast<std::uint32_t>(answer->Status), kUnsuccessful);
  EXPECT_EQ(urbStatus(answer), kUsbdInvalidParameter);
  EXPECT_TRUE(log.Contains("[S] URB_FUNCTION_X incorrect length of input buffer 128, irp 77"));

  // A null name is logged as empty text, which leaves two spaces after the tag.
  makeUrbResponseWrongBufferSize(record, nullptr);
  EXPECT_TRUE(log.Contains("[S]  incorrect length of input buffer 128, irp 77"));

  struct Kind {
    EHandleType type;
    const char* text;
  };
  // The value 7 is no known handle type and brings out the fallback text. Whatever the type, the
  // URB status is the one for an invalid pipe handle.
  for (const Kind& k : {Kind{kConfigHandle, "ConfigHandle"}, Kind{kIfaceHandle, "IfaceHandle"},
                        Kind{kPipeHandle, "PipeHandle"},
                        Kind{static_cast<EHandleType>(7), "bad getHandleType() argument"}}) {
    answer = makeUrbResponseBadHandle(record, k.type, 0x1234567890ull, "do_x");
    EXPECT_EQ(static_cast<std::uint32_t>(answer->Status), kUnsuccessful);
    EXPECT_EQ(urbStatus(answer), kUsbdInvalidPipeHandle);
    EXPECT_TRUE(log.Contains(std::string("[S] do_x cannot find ") + k.text +
                             " by its handle 0x1234567890, irp 77"));
  }

  // A record without a URB gets only the NTSTATUS.
  auto bare = std::make_shared<WUNP_in>();
  bare->X64 = true;
  EXPECT_EQ(static_cast<std::uint32_t>(makeUrbResponseWrongBufferSize(bare, "n")->Status),
            kUnsuccessful);
  EXPECT_TRUE(bare->Data.empty());
}

TEST(ServerAnswers, Utf16Conversion) {
  const auto bytes = [](const buffer& b) {
    const auto s = b.bytes();
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  EXPECT_TRUE(to_utf16le_buffer("").empty());
  EXPECT_EQ(bytes(to_utf16le_buffer("EHCI")), utf16("EHCI")) << "no byte-order mark";
  EXPECT_EQ(bytes(to_utf16le_buffer(std::string("a\0b\0", 4))), utf16(std::string("a\0b\0", 4)))
      << "embedded NULs are converted too";
  // The two UTF-8 bytes C3 A9 encode the single character U+00E9, which becomes one 16-bit unit
  // stored low byte first.
  EXPECT_EQ(bytes(to_utf16le_buffer("\xC3\xA9")), (std::vector<std::uint8_t>{0xE9, 0x00}));
}
