// The data-transfer and pipe URB rows of the sharing side, through the
// dispatcher over a loopback link, with a back end that records what
// reaches it.
#include <gtest/gtest.h>

#include "testing/usb/sim_device.h"
#include "tests/usb/engine/core/engine_log_capture.h"
#include "tests/usb/engine/data/iso_urb_builder.h"
#include "tests/usb/engine/select_urb_builder.h"
#include "tests/usb/engine/server/server_test_support.h"
#include "usb/engine/core/status_codes.h"

using namespace tilo;
using namespace tilo::testing;
using corvane::testing::EvenPackets;
using corvane::testing::InterfaceSpec;
using corvane::testing::IsochUrb;
using corvane::testing::IsoPacket;
using corvane::testing::SelectConfiguration;
using corvane::testing::SelectInterface;

namespace {

constexpr std::uint32_t kUnsuccessful = 0xC0000001;
constexpr std::uint32_t kInvalidParameterStatus = 0xC000000D;
// The status RecordingServer answers with, so seeing it in a reply proves that the request passed
// the checks and reached the back end.
constexpr std::uint32_t kBackEnd = static_cast<std::uint32_t>(RecordingServer::kBackEndStatus);

// Status is signed in the record; the cast lets it be compared with the unsigned status constants.
std::uint32_t status(const std::shared_ptr<WUNP_in>& reply) {
  return static_cast<std::uint32_t>(reply->Status);
}
// Reads the USBD status at offset 4 of the returned URB. A reply too short to hold one gives
// 0xFFFFFFFF, so it cannot pass for success.
std::uint32_t urbStatus(const std::shared_ptr<WUNP_in>& reply) {
  return reply->Data.size() >= 8 ? le::get32(reply->Data.data(), 4) : 0xFFFFFFFF;
}

// Wraps a URB as an internal device control record. x64 must match the layout the URB was built
// in, because it tells the server which offsets to use.
WUNP_common submit(std::uint32_t irp, std::vector<std::uint8_t> urb, bool x64 = true) {
  WUNP_common r = ioctl(WUNP_common::kMajorInternalDeviceControl, 0, irp, std::move(urb));
  r.X64 = x64;
  return r;
}

// A bulk or interrupt transfer URB (function 9) with `extra` bytes after it.
std::vector<std::uint8_t> bulkUrb(bool x64, std::uint64_t handle, std::uint32_t flags,
                                  std::uint32_t length, std::size_t extra) {
  // The pointer-sized fields make the two layouts differ in size and offsets: the handle is at 24
  // or 16, the flags at 32 or 20, the length at 36 or 24.
  const std::size_t size = x64 ? 128 : 72;
  std::vector<std::uint8_t> urb = urbBytes(9, size);
  if (x64) {
    le::put64(urb.data(), 24, handle);
  } else {
    // The 32-bit layout holds just the low half, so a handle with bit 32 set goes out as the plain
    // handle. That is why the "high half" case reaches the back end.
    le::put32(urb.data(), 16, static_cast<std::uint32_t>(handle));
  }
  le::put32(urb.data(), x64 ? 32 : 20, flags);
  le::put32(urb.data(), x64 ? 36 : 24, length);
  // The extra bytes are given apart from the declared length, so a test can make the two disagree.
  urb.resize(size + extra, 0x5A);
  return urb;
}

// Pipe requests carry nothing but the header and the handle, 40 or 24 bytes in all; the server
// wants that exact size.
std::vector<std::uint8_t> pipeUrb(std::uint16_t function, bool x64, std::uint64_t handle) {
  std::vector<std::uint8_t> urb = urbBytes(function, x64 ? 40 : 24);
  if (x64) {
    le::put64(urb.data(), 24, handle);
  } else {
    le::put32(urb.data(), 16, static_cast<std::uint32_t>(handle));
  }
  return urb;
}

// The simulated high-speed device's configuration as the model holds it
// after select configuration (interface 1 in alternate setting 0).
class Model {
 public:
  // Builds the configuration by the engine's own route: a select request is parsed into a
  // ConfigurationDescr, which is then completed from the device's descriptor. config stays null if
  // create() refuses.
  Model() {
    corvane::testing::usb::SimOptions options;
    block_ = corvane::testing::usb::SimDevice(options).configDescriptor();
    // Interface 0 gets three pipes. Interface 1 starts in setting 0 with none, so the isochronous
    // endpoints appear only after selectAlternate().
    const auto request = SelectConfiguration({{0, 0, {{}, {}, {}}}, {1, 0, {}}}, true);
    WUNP_common record = tilo::testing::request(0, 0, request);
    config = ConfigurationDescr::create(asSelectConfiguration(getURB(record, "t")), descriptor(),
                                        USB_SPEED_HIGH);
    if (config) config->updateFrom(descriptor());
  }
  // Select interface 1 in `alternate`; the old interface's handles go.
  void selectAlternate(std::uint8_t alternate, std::size_t pipes) {
    InterfaceSpec spec{1, alternate, std::vector<corvane::testing::PipeSpec>(pipes)};
    WUNP_common record = tilo::testing::request(0, 0, SelectInterface(spec, config->handle, true));
    auto iface = InterfaceDescr::create(config, asSelectInterface(getURB(record, "t")).interface());
    ASSERT_TRUE(iface);
    ASSERT_TRUE(iface->updateFrom(tilo::usb_config_descriptor{config->getRealConfigDescr()}));
    // The replacement happens inside the configuration object that the fixture's server already
    // holds, so the server sees the new handles without another setCurrentConfig().
    ASSERT_TRUE(config->replaceIface(iface));
  }
  EndpointDescr::Ptr endpoint(std::uint8_t address) const {
    for (const auto& iface : config->interfaces)
      for (const auto& ep : iface->endpoints)
        if (ep->endpointAddress == address) return ep;
    return nullptr;
  }
  // 0 stands for an endpoint the current settings do not have; tests check for it before they use
  // a handle.
  std::uint64_t handle(std::uint8_t address) const {
    const auto ep = endpoint(address);
    return ep ? ep->handle : 0;
  }

  ConfigurationDescr::Ptr config;

 private:
  tilo::usb_config_descriptor descriptor() const {
    return tilo::usb_config_descriptor{DescriptorBytes(block_.data(), block_.size())};
  }
  std::vector<std::uint8_t> block_;
};

class DataUrbs : public ::testing::Test {
 protected:
  // The log capture is shared between tests, so it is emptied first. The server gets the model's
  // configuration directly, which spares these tests a select exchange.
  DataUrbs() : log(EngineLogCapture::Get()) {
    log.Clear();
    link.server().setCurrentConfig(model.config);
  }
  std::shared_ptr<WUNP_in> exchange(const WUNP_common& r) { return link.exchange(r); }

  EngineLogCapture& log;
  ServerLink link;
  Model model;
};

// The size rule is exact: an OUT request must bring the URB plus its declared data, an IN request
// the URB alone. The logged size is the whole buffer, 128 + 511 = 639 or 128 + 513 = 641 for a
// declared 512.
TEST_F(DataUrbs, BulkAndInterruptChecks) {
  ASSERT_TRUE(model.config);
  const std::uint64_t in = model.handle(0x81), out = model.handle(0x01);
  const std::uint64_t interrupt = model.handle(0x83);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> urb;
    bool x64;
    std::uint32_t urbStatus;  // 0: reached the back end
    const char* logged;
  };
  const Case cases[] = {
      {"OUT with its data", bulkUrb(true, out, 0, 512, 512), true, 0, nullptr},
      {"OUT one byte short", bulkUrb(true, out, 0, 512, 511), true, kUsbdInvalidParameter,
       "[S]  incorrect length of input buffer 639"},
      {"OUT one byte over", bulkUrb(true, out, 0, 512, 513), true, kUsbdInvalidParameter,
       "[S]  incorrect length of input buffer 641"},
      {"IN", bulkUrb(true, in, 0, 512, 0), true, 0, nullptr},
      {"interrupt IN", bulkUrb(true, interrupt, kTransferShortOk, 8, 0), true, 0, nullptr},
      {"x86 IN", bulkUrb(false, in, 0, 512, 0), false, 0, nullptr},
      {"x86 OUT", bulkUrb(false, out, 0, 64, 64), false, 0, nullptr},
      {"URB length off", [&] {
         auto u = bulkUrb(true, in, 0, 512, 0);
         // Only the length field inside the URB is wrong; the buffer still has its 128 bytes, so
         // the refusal comes from the field.
         le::put16(u.data(), 0, 127);
         return u;
       }(),
       true, kUsbdInvalidParameter, "[S] URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER incorrect length"},
      {"unknown handle", bulkUrb(true, 0xDEAD, 0, 512, 0), true, kUsbdInvalidPipeHandle,
       "[S]  cannot find PipeHandle by its handle 0xdead"},
      {"x86 handle with a high half", bulkUrb(false, in | (1ull << 32), 0, 512, 0), false, 0,
       nullptr},
      {"IN longer than any transfer", bulkUrb(true, in, 0, 0xFFFFFFFF, 0), true,
       kUsbdInvalidParameter, "BULK_INT: TransferBufferLength above the maximum"},
  };
  std::uint32_t irp = 100;
  for (const auto& c : cases) {
    log.Clear();
    // Comparing the number of recorded calls before and after shows whether the request got
    // through, whatever the reply says.
    const auto calls = link.server().calls().size();
    const auto reply = exchange(submit(++irp, c.urb, c.x64));
    ASSERT_TRUE(reply) << c.what;
    if (c.urbStatus == 0) {
      EXPECT_EQ(status(reply), kBackEnd) << c.what;
      EXPECT_EQ(link.server().calls().size(), calls + 1) << c.what;
    } else {
      EXPECT_EQ(urbStatus(reply), c.urbStatus) << c.what;
      // A refused URB carries the detailed USBD code, while the record itself reports the general
      // failure.
      EXPECT_EQ(status(reply), kUnsuccessful) << c.what;
      EXPECT_EQ(link.server().calls().size(), calls) << c.what;  // never reached the device
      EXPECT_TRUE(log.Contains(c.logged)) << c.what << ": " << ::testing::PrintToString(log.Lines());
    }
  }
}

// The request sets no direction bit, so finding it in the returned URB shows that the server side
// added it. The flags lie at offset 32 or 20, depending on the layout.
TEST_F(DataUrbs, InTransfersReachTheBackEndMarkedIn) {
  for (const bool x64 : {true, false}) {
    const auto reply = exchange(submit(7, bulkUrb(x64, model.handle(0x81), kTransferShortOk, 64, 0), x64));
    ASSERT_TRUE(reply);
    EXPECT_EQ(le::get32(reply->Data.data(), x64 ? 32 : 20), kTransferShortOk | kTransferDirectionIn);
  }
  // OUT transfers keep the flags they came with.
  const auto out = exchange(submit(8, bulkUrb(true, model.handle(0x01), 0, 4, 4)));
  ASSERT_TRUE(out);
  EXPECT_EQ(le::get32(out->Data.data(), 32), 0u);
}

TEST_F(DataUrbs, NoUrbGivesInvalidParameter) {
  // Eight bytes are too few for a URB, so the refusal is in the record's own status and the test
  // reads no USBD status.
  const auto reply = exchange(submit(9, urbBytes(9, 8)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), kInvalidParameterStatus);
  EXPECT_TRUE(link.server().calls().empty());
}

TEST_F(DataUrbs, UnconfiguredDeviceRefusesEveryPipe) {
  const std::uint64_t in = model.handle(0x81);
  // The model still knows the handle; only the server has lost its configuration, so the lookup is
  // what must fail.
  link.server().setCurrentConfig(nullptr);
  for (const auto& urb : {bulkUrb(true, in, 0, 64, 0), pipeUrb(2, true, in), pipeUrb(49, true, in)}) {
    const auto reply = exchange(submit(10, urb));
    ASSERT_TRUE(reply);
    EXPECT_EQ(urbStatus(reply), kUsbdInvalidPipeHandle);
  }
  EXPECT_TRUE(link.server().calls().empty());
}

TEST_F(DataUrbs, PipeRequestsOnTheCurrentEndpoints) {
  const std::uint64_t in = model.handle(0x81);
  const struct {
    std::uint16_t function;
    const char* name;
  } rows[] = {{2, "URB_FUNCTION_ABORT_PIPE"},
              {48, "URB_FUNCTION_SYNC_RESET_PIPE"},
              {49, "URB_FUNCTION_SYNC_CLEAR_STALL"},
              {30, "URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL"}};
  for (const auto& row : rows) {
    // Both layouts must be accepted for each function, since the server picks the handle's offset
    // by the record's X64 flag.
    for (const bool x64 : {true, false}) {
      const auto reply = exchange(submit(20, pipeUrb(row.function, x64, in), x64));
      ASSERT_TRUE(reply) << row.name;
      EXPECT_EQ(status(reply), kBackEnd) << row.name;
    }
    log.Clear();
    auto longer = pipeUrb(row.function, true, in);
    // One byte over the exact 40 is enough for a refusal, even though the handle is valid.
    longer.push_back(0);
    const auto refused = exchange(submit(21, longer));
    ASSERT_TRUE(refused);
    EXPECT_EQ(urbStatus(refused), kUsbdInvalidParameter) << row.name;
    EXPECT_TRUE(log.Contains(std::string("[S] ") + row.name + " incorrect length of input buffer 41"))
        << row.name;
    const auto unknown = exchange(submit(22, pipeUrb(row.function, true, 0x77)));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(urbStatus(unknown), kUsbdInvalidPipeHandle) << row.name;
    EXPECT_TRUE(log.Contains(std::string("[S] ") + row.name + " cannot find PipeHandle by its handle 0x77"));
  }
  // Four functions in two layouts make eight calls; the requests with a wrong length or an unknown
  // handle added none.
  EXPECT_EQ(link.server().calls(), std::vector<std::string>(8, "pipe"));
}

TEST_F(DataUrbs, HandlesOfAReplacedInterfaceAreRefused) {
  ASSERT_NO_FATAL_FAILURE(model.selectAlternate(1, 2));
  const std::uint64_t before = model.handle(0x82);
  ASSERT_NE(before, 0u);
  auto reply = exchange(submit(30, pipeUrb(30, true, before)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), kBackEnd);

  // Selecting the same setting again still retires the old handle, so a client cannot go on using
  // one from before the switch.
  ASSERT_NO_FATAL_FAILURE(model.selectAlternate(1, 2));
  const std::uint64_t after = model.handle(0x82);
  EXPECT_NE(after, before);
  reply = exchange(submit(31, pipeUrb(30, true, before)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(urbStatus(reply), kUsbdInvalidPipeHandle);
  // Isochronous transfers must look the handle up in the current interfaces as well, not just the
  // pipe requests.
  reply = exchange(submit(32, IsochUrb(true, 0, EvenPackets(1, 0), false, before)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(urbStatus(reply), kUsbdInvalidPipeHandle);
  reply = exchange(submit(33, pipeUrb(30, true, after)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), kBackEnd);
}

TEST_F(DataUrbs, IsochronousLayoutsAreCheckedBeforeTheBackEnd) {
  ASSERT_NO_FATAL_FAILURE(model.selectAlternate(1, 2));
  const std::uint64_t in = model.handle(0x82), out = model.handle(0x02);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> urb;
    const char* refusal;  // null: reached the back end
  };
  // The URB is built for eight packets and then cut to 224 bytes, both in its length field and in
  // the buffer. One packet needs 152 bytes and each further one 12, so 224 hold seven while the
  // count still says eight.
  auto eightShort = IsochUrb(true, 800, EvenPackets(8, 100), false, in);
  le::put16(eightShort.data(), 0, 224);
  eightShort.resize(224);
  // A packet's length follows from the offsets: up to the next offset, or up to the transfer
  // length for the last one. So offsets 0, 200, 100 give a negative length, and a single packet at
  // 0 in a transfer of 4000 exceeds 3072.
  const Case cases[] = {
      {"IN of three packets", IsochUrb(true, 576, EvenPackets(3, 192), false, in), nullptr},
      {"OUT of three packets", IsochUrb(true, 576, EvenPackets(3, 192), true, out), nullptr},
      {"eight packets in 224 bytes", eightShort, "ISOCH: bad TransferBuffer offset - "},
      {"IN with data after the URB", IsochUrb(true, 576, EvenPackets(3, 192), true, in),
       "ISOCH: bad buffer size - "},
      {"offsets going back", IsochUrb(true, 300, {{0, 0}, {200, 0}, {100, 0}}, false, in),
       "ISOCH: bad packet layout - "},
      {"a packet above high speed's 3072", IsochUrb(true, 4000, {{0, 0}}, false, in),
       "ISOCH: bad packet layout - "},
      {"no packets", IsochUrb(true, 0, {}, false, in), "ISOCH: bad TransferBuffer offset - "},
      {"below one packet", urbBytes(10, 151), "urb_isoch_transfer"},
  };
  std::uint32_t irp = 40;
  for (const auto& c : cases) {
    log.Clear();
    const auto calls = link.server().calls().size();
    const auto reply = exchange(submit(++irp, c.urb));
    ASSERT_TRUE(reply) << c.what;
    if (c.refusal == nullptr) {
      EXPECT_EQ(status(reply), kBackEnd) << c.what;
      EXPECT_EQ(link.server().calls().size(), calls + 1) << c.what;
    } else {
      EXPECT_EQ(urbStatus(reply), kUsbdInvalidParameter) << c.what;
      EXPECT_EQ(link.server().calls().size(), calls) << c.what;
      // Each layout error has its own log prefix, which tells these refusals apart although the
      // USBD status is the same for all of them.
      EXPECT_TRUE(log.Contains(std::string("[S] ") + c.refusal)) << c.what;
    }
  }
  // IN requests reach the back end marked IN.
  const auto reply = exchange(submit(60, IsochUrb(true, 576, EvenPackets(3, 192), false, in)));
  ASSERT_TRUE(reply);
  // Masked, because only the direction bit matters here and the other flags are left to the URB
  // builder.
  EXPECT_EQ(le::get32(reply->Data.data(), 32) & kTransferDirectionIn, kTransferDirectionIn);
}

// Functions 3 to 6 are answered without the back end, with "not supported" in both the record and
// the URB.
TEST_F(DataUrbs, FrameLengthRequestsAreObsolete) {
  for (const std::uint16_t function : {3, 4, 5, 6}) {
    const auto reply = exchange(submit(70, urbBytes(function, 24)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), kStatusNotSupported) << function;
    EXPECT_EQ(urbStatus(reply), kUsbdNotSupported) << function;
  }
  EXPECT_TRUE(link.server().calls().empty());
  // No size test: a record without a URB gets the same status.
  for (const auto row : {&Server::urb_take_frame_length_control,
                         &Server::urb_release_frame_length_control, &Server::urb_get_frame_length,
                         &Server::urb_set_frame_length}) {
    // The record has no data at all and goes straight to the handler, so an answer here proves
    // that the handler does not need a URB to report its status.
    auto record = std::shared_ptr<WUNP_in>(new WUNP_in);
    const auto answer = (link.server().*row)(record);
    ASSERT_TRUE(answer);
    EXPECT_EQ(static_cast<std::uint32_t>(answer->Status), kStatusNotSupported);
  }
}

// The server's own sends, caught at the far end of a loopback link.
class Announcements {
 public:
  Announcements() : near_(options(++id_)), far_(options(++id_)) {
    LoopbackNet::join(near_, far_);
    far_.setRecordSink([this](std::shared_ptr<WUNP_in> record) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(std::move(record));
    });
    server = std::make_shared<RecordingServer>(&near_);
  }
  // Waits up to five seconds for count deliveries and returns a copy made under the lock. After a
  // timeout the list is merely shorter, which the caller's comparison then reports.
  std::vector<std::shared_ptr<WUNP_in>> records(unsigned count) {
    far_.waitDelivered(count, std::chrono::seconds(5));
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::shared_ptr<RecordingServer> server;

 private:
  static LoopbackNet::Options options(unsigned id) {
    LoopbackNet::Options o;
    o.deviceId = id;
    return o;
  }
  // Each link end takes the next number, so no two ends made by this class share a device id.
  static inline std::atomic<unsigned> id_{7900};
  LoopbackNet near_, far_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<WUNP_in>> records_;
};

// 20 starts and 16 completions are 36 calls but give just three announcements, so a send happens
// when the backlog crosses a limit and not at each call. The final 4 goes with the backlog that is
// left, 20 - 16.
TEST(IsochOutTimer, AnnouncementsReachThePeerAtEachCrossing) {
  Announcements link;
  for (int i = 0; i < 20; ++i) link.server->handleIsochRate();
  for (int i = 0; i < 16; ++i) link.server->isoch_out_completed();
  const auto records = link.records(3);
  std::vector<std::int64_t> values;
  for (const auto& record : records) {
    EXPECT_EQ(record->MajorFunction, 255);
    EXPECT_EQ(record->Irp, 0u);
    ASSERT_EQ(record->Data.size(), kFuncInterfaceSize);
    EXPECT_EQ(le::get32(record->Data.data(), 0), 18u);
    values.push_back(static_cast<std::int64_t>(record->information()));
  }
  // The order counts as well: the peer acts on the latest value, so the one for the shrunken
  // backlog has to arrive last.
  EXPECT_EQ(values, (std::vector<std::int64_t>{10, 15, 4}));
  EXPECT_EQ(link.server->isoOutPending().load(), 4);
}

}  // namespace
