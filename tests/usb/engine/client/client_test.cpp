/*
 * Runs the client against a scripted device from the start sequence through configuration,
 * transfers, errors, pushed data, cancellation and shutdown. Tests enqueue kernel-style URBs, then
 * check the records that reached the far side at fixed byte offsets and the completions that came
 * back. State builds up in order: a configuration must be read before it can be selected, and a
 * selection must be answered before transfers carry pipe handles. Failure cases spoil the model's
 * answer, hold it back or break the link at a chosen moment.
 */
#include "usb/engine/client/client.h"
#include "usb/engine/client/client_stream_context.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "tests/usb/engine/client/client_fixture.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/time_tools.h"
#include "usb/engine/core/urb.h"

namespace tilo::testing {
namespace {

using Record = ScriptedFarSide::Record;

// These read little-endian fields at a byte offset in the record's data. Offset 0 is the URB's
// length and 2 its function; in a transfer, 24 holds the pipe handle, 32 the flags and 36 the data
// length.
std::uint32_t u32(const Record& r, std::size_t at) { return le::get32(r->Data.data(), at); }
std::uint16_t u16(const Record& r, std::size_t at) { return le::get16(r->Data.data(), at); }
std::uint64_t u64(const Record& r, std::size_t at) { return le::get64(r->Data.data(), at); }

// ---- fixtures ----

class ClientConfigured : public ClientLink {
 protected:
  void SetUp() override {
    ASSERT_EQ(launch(), USB_SPEED_HIGH);
    // The kernel reads the configuration as the hub driver does: 9 bytes, then all.
    roundTrip(controlUrb(0x80, 6, 0x0200, 0, 9));
    // 78 bytes is the full length of the model's descriptor. The client keeps what this read
    // returns and builds the select URBs from it, so the configured tests depend on it.
    roundTrip(controlUrb(0x80, 6, 0x0200, 0, 78));
  }
};


// ---- start sequence ----

TEST_F(ClientLink, StartSequenceAsksFourQuestionsAndEndsInTheSpeed) {
  EXPECT_EQ(launch(makeScriptedDevice(0x0200)), USB_SPEED_HIGH);
  const auto requests = side_.received();
  ASSERT_EQ(requests.size(), 4u);

  EXPECT_EQ(requests[0]->MajorFunction, 27);
  EXPECT_EQ(requests[0]->MinorFunction, 0);
  EXPECT_FALSE(requests[0]->X64);

  const Record& query = requests[1];
  EXPECT_TRUE(query->X64);
  EXPECT_EQ(query->MajorFunction, 15);
  EXPECT_EQ(query->IoControlCode(), 0x220003u);
  // A control transfer URB: 128 bytes of header and the 8-byte setup packet.
  ASSERT_EQ(query->Data.size(), 136u);
  EXPECT_EQ(u16(query, 0), 136);
  EXPECT_EQ(u16(query, 2), 8);
  EXPECT_EQ(u32(query, 32), 0x0Bu);
  EXPECT_EQ(u32(query, 36), 18u);
  // The setup packet read as one little-endian number. Its bytes are 80 06 00 01 00 00 12 00: an
  // IN GET_DESCRIPTOR for the device descriptor with a length of 0x12 = 18.
  EXPECT_EQ(u64(query, 128), 0x0012'0000'0100'0680ull);

  const Record& iface = requests[2];
  EXPECT_EQ(iface->MajorFunction, 27);
  EXPECT_EQ(iface->MinorFunction, 8);
  EXPECT_TRUE(iface->X64);
  // The interface size, 72, sits in the low 16 bits and the version, 1, in the high ones.
  EXPECT_EQ(iface->Parameters[2], 72u | (1u << 16));
  EXPECT_NE(iface->Parameters[0] | iface->Parameters[1], 0u);
  const std::vector<std::uint8_t> guid = {0x13, 0x6a, 0xa9, 0xb1, 0xe0, 0x3d, 0x74, 0x45,
                                          0x9b, 0x01, 0xc0, 0x8f, 0xea, 0xb3, 0x18, 0xd6};
  EXPECT_EQ(bytesOf(iface->Data), guid);

  const Record& speed = requests[3];
  EXPECT_EQ(speed->MajorFunction, 255);
  ASSERT_EQ(speed->Data.size(), 48u);
  EXPECT_EQ(u32(speed, 0), 7u);

  // Every request took its own number, from 1 on.
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]->Irp, i + 1);
}

TEST(ClientStart, SpeedFollowsTheDescriptorBeforeTheReportedSpeed) {
  struct Case {
    unsigned bcd;
    int windowsSpeed;
    int expected;
  };
  // From 0x0300 up the descriptor alone decides. Below that the reported number does: 0 is low, 1
  // full, 2 high, 3 super, and 9 comes out as unknown.
  const Case cases[] = {
      {0x0300, 2, USB_SPEED_SUPER},  // a 3.0 descriptor wins over "high"
      {0x0320, 1, USB_SPEED_SUPER},
      {0x0210, 2, USB_SPEED_HIGH},
      {0x0210, 3, USB_SPEED_SUPER},
      {0x0110, 1, USB_SPEED_FULL},
      {0x0110, 0, USB_SPEED_LOW},
      {0x0200, 9, USB_SPEED_UNKNOWN},
  };
  for (const Case& c : cases) {
    // Each case needs a client that has not started yet, so a fixture is created per pass.
    // TestBody is pure virtual in the gtest base class and has to be overridden before the fixture
    // can be instantiated by hand.
    struct Link : ClientLink {
      void TestBody() override {}
    } link;
    ScriptedDevice device = makeScriptedDevice(c.bcd);
    device.windowsSpeed = c.windowsSpeed;
    EXPECT_EQ(link.launch(device), c.expected) << std::hex << c.bcd << " " << c.windowsSpeed;
  }
}

TEST(ClientStart, AFailedStepEndsTheSequenceWithSpeedZero) {
  // Each case spoils one answer of the model device.
  struct Case {
    const char* what;
    std::function<void(Record&)> spoil;
    int speed;
    std::size_t requests;
    const char* line;
  };
  // The request count shows where the sequence stopped: 1 after a refused start, 3 after a bad
  // interface, 4 when the speed query was sent. A missing device descriptor and an empty interface
  // are logged but do not stop it, so those two still end in high speed.
  const Case cases[] = {
      {"start refused", [](Record& r) { if (r->MajorFunction == 27 && r->MinorFunction == 0) r->Status = static_cast<std::int32_t>(0xC0000001); },
       0, 1, "[C] start device error 0xc0000001, irp 1"},
      {"no device descriptor", [](Record& r) { if (r->MajorFunction == 15) r->Data.resize(136); },
       USB_SPEED_HIGH, 4, "[C] not a device descriptor, irp 2"},
      {"interface of 40 bytes", [](Record& r) { if (r->MinorFunction == 8 && r->MajorFunction == 27) r->Data.resize(40); },
       0, 3, "buffer size 40 != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) 72"},
      {"interface with another size word", [](Record& r) { if (r->MinorFunction == 8 && r->MajorFunction == 27) le::put16(r->Data.data(), 0, 64); },
       0, 3, "buffer size 72 != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) 72"},
      {"empty interface goes on", [](Record& r) { if (r->MinorFunction == 8 && r->MajorFunction == 27) r->Data = buffer(); },
       USB_SPEED_HIGH, 4, "buffer size 0 != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) 72"},
      {"speed query failed", [](Record& r) { if (r->MajorFunction == 255) r->Status = static_cast<std::int32_t>(0xC00000BB); },
       0, 4, "[C] onIsDeviceHighSpeed error 0xc00000bb"},
      {"speed answer of 47 bytes", [](Record& r) { if (r->MajorFunction == 255) r->Data.resize(47); },
       0, 4, "buffer size 47 != sizeof FUNC_INTERFACE(48) or function #-1"},
      {"speed answer for another function", [](Record& r) { if (r->MajorFunction == 255) le::put32(r->Data.data(), 0, 8); },
       0, 4, "or function #8 != IsDeviceHighSpeed(7)"},
  };
  for (const Case& c : cases) {
    struct Link : ClientLink {
      void TestBody() override {}
    } link;
    const ScriptedDevice device = makeScriptedDevice(0x0200);
    link.side_.setAnswer([&](const Record& r) {
      Record reply = ScriptedFarSide::answerFrom(device, r, nullptr);
      c.spoil(reply);
      return reply;
    });
    // launch() would install the model's own answers and undo the spoiling one set above.
    EXPECT_EQ(link.launchAsIs(), c.speed) << c.what;
    EXPECT_EQ(link.side_.received().size(), c.requests) << c.what;
    EXPECT_TRUE(ClientLink::log().Contains(c.line)) << c.what;
  }
}

TEST_F(ClientConfigured, SetConfigurationBecomesASelectUrbWithTheStoredDescriptor) {
  const auto done = roundTrip(controlUrb(0x00, 9, 1, 0, 0));
  EXPECT_EQ(done.status, vhci::urb::success);
  const Record r = lastRequest();
  // The URB has 40 bytes of header, 72 for interface 0 with two pipes and 48 for interface 1 with
  // one, 160 in all. The 78-byte descriptor follows it.
  ASSERT_EQ(r->Data.size(), 160u + 78u);
  EXPECT_EQ(u16(r, 0), 160);
  EXPECT_EQ(u16(r, 2), 0);      // SELECT_CONFIGURATION
  EXPECT_EQ(u64(r, 24), 78u);   // the descriptor length the reply declared
  EXPECT_EQ(u64(r, 32), 0u);
  // Interface 0 at its lowest alternate (2 pipes), interface 1 (1 pipe).
  EXPECT_EQ(u16(r, 40), 72);
  EXPECT_EQ(r->Data.bytes()[42], 0);
  EXPECT_EQ(r->Data.bytes()[43], 0);
  // The pipe count lies 16 bytes into an interface entry: 40 + 16 = 56 here, and 112 + 16 = 128
  // for interface 1.
  EXPECT_EQ(u32(r, 56), 2u);
  EXPECT_EQ(u16(r, 112), 48);
  EXPECT_EQ(r->Data.bytes()[114], 1);
  EXPECT_EQ(u32(r, 128), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(r->Data.bytes().begin() + 160, r->Data.bytes().end()),
            model_.configDescriptor);
}

TEST_F(ClientConfigured, PipeHandlesFromSelectionsFlowIntoLaterTransfers) {
  // Before any selection transfers go out with handle 0.
  roundTrip(bulkUrb(0x81, 8));
  EXPECT_EQ(u64(lastRequest(), 24), 0u);

  roundTrip(controlUrb(0x00, 9, 1, 0, 0));
  roundTrip(bulkUrb(0x81, 8));
  // The model's handles are 0x5000 plus the endpoint address, so the value shows which endpoint's
  // handle was used.
  EXPECT_EQ(u64(lastRequest(), 24), 0x5081u);
  roundTrip(bulkUrb(0x02, 0, {1, 2, 3}));
  EXPECT_EQ(u64(lastRequest(), 24), 0x5002u);
  roundTrip(bulkUrb(0x01, 0, {1}));
  EXPECT_EQ(u64(lastRequest(), 24), 0u);  // same number, other direction
  roundTrip(bulkUrb(0x83, 8, {}, vhci::urb::intr));
  // Endpoint 0x83 belongs only to alternate 1 of interface 0, which has not been selected yet.
  EXPECT_EQ(u64(lastRequest(), 24), 0u);

  // SET_INTERFACE(0, 1): three pipes under the configuration's handle.
  roundTrip(controlUrb(0x01, 11, 1, 0, 0));
  const Record select = lastRequest();
  // 32 bytes of header, 24 for the interface and 3 * 24 for its pipes make 128. The interface
  // entry's own length is therefore 96.
  ASSERT_EQ(select->Data.size(), 128u);
  EXPECT_EQ(u16(select, 0), 128);
  EXPECT_EQ(u16(select, 2), 1);
  // The configuration handle from the reply to SET_CONFIGURATION, which is why the configuration
  // has to be selected before an interface.
  EXPECT_EQ(u64(select, 24), 0xC0F1u);
  EXPECT_EQ(u16(select, 32), 96);
  EXPECT_EQ(select->Data.bytes()[34], 0);
  EXPECT_EQ(select->Data.bytes()[35], 1);
  EXPECT_EQ(u32(select, 48), 3u);
  roundTrip(bulkUrb(0x83, 8, {}, vhci::urb::intr));
  EXPECT_EQ(u64(lastRequest(), 24), 0x5083u);
}

TEST_F(ClientConfigured, AConfigurationReadKeepsThePipesOnlyWhenItRepeatsTheOneInUse) {
  struct Case {
    const char* what;
    // Changes the model device before `step` runs.
    std::function<void(ScriptedDevice&)> change;
    std::function<void()> step;
    // The handles of 0x81, 0x02 and 0x83 afterwards.
    std::uint64_t h81, h02, h83;
  };
  const auto read = [this](std::uint16_t value, std::uint16_t length) {
    // Returns the read as a function instead of doing it, so that a case can store it and run it
    // after the model has changed.
    return [this, value, length] {
      EXPECT_EQ(roundTrip(controlUrb(0x80, 6, value, 0, length)).status, vhci::urb::success);
    };
  };
  const auto same = [](ScriptedDevice&) {};
  // Byte 8 lies within the nine-byte head and byte 22 behind it, so a difference in either part
  // must drop the handles. Asking for 255 bytes returns the same descriptor and keeps them. The
  // last case moves the handle base to 0x6000, which tells new handles from kept ones.
  const Case cases[] = {
      {"the same bytes", same, read(0x0200, 78), 0x5081, 0x5002, 0x5083},
      {"its head, then all of it", same,
       [&] {
         read(0x0200, 9)();
         read(0x0200, 78)();
       },
       0x5081, 0x5002, 0x5083},
      {"more room than it has", same, read(0x0200, 255), 0x5081, 0x5002, 0x5083},
      {"another head", [](ScriptedDevice& d) { d.configDescriptor[8] = 100; }, read(0x0200, 78),
       0, 0, 0},
      {"the same head, another endpoint",
       [](ScriptedDevice& d) { d.configDescriptor[22] = 0x40; }, read(0x0200, 78), 0, 0, 0},
      {"another configuration", [](ScriptedDevice& d) { d.configDescriptor[5] = 2; },
       read(0x0201, 78), 0, 0, 0},
      // The selection reply names the lowest alternates' pipes only: 0x83
      // has none until the next SET_INTERFACE.
      {"SET_CONFIGURATION", [](ScriptedDevice& d) { d.pipeHandleBase = 0x6000; },
       [this] { roundTrip(controlUrb(0x00, 9, 1, 0, 0)); }, 0x6081, 0x6002, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have altered the model, so each one starts from a fresh copy and repeats
    // the read and both selections.
    model_ = makeScriptedDevice();
    read(0x0200, 78)();
    roundTrip(controlUrb(0x00, 9, 1, 0, 0));
    roundTrip(controlUrb(0x01, 11, 1, 0, 0));  // interface 0.1: 0x81, 0x02 and 0x83
    roundTrip(bulkUrb(0x81, 8));
    // Makes sure that the handle was in place before the step, so a 0 afterwards comes from the
    // step.
    ASSERT_EQ(u64(lastRequest(), 24), 0x5081u);

    c.change(model_);
    c.step();
    // The stream goes on with the handles it has.
    roundTrip(bulkUrb(0x81, 8));
    EXPECT_EQ(u64(lastRequest(), 24), c.h81);
    roundTrip(bulkUrb(0x02, 0, {1, 2, 3}));
    EXPECT_EQ(u64(lastRequest(), 24), c.h02);
    roundTrip(bulkUrb(0x83, 8, {}, vhci::urb::intr));
    EXPECT_EQ(u64(lastRequest(), 24), c.h83);
  }
}

TEST_F(ClientConfigured, UnknownConfigurationGivesABareUrbAndAnUnconfiguredDevice) {
  // Selects a known configuration first, so that the handle 0 seen at the end shows that old
  // handles were dropped and not that there never were any.
  roundTrip(controlUrb(0x00, 9, 1, 0, 0));
  roundTrip(controlUrb(0x00, 9, 5, 0, 0));
  const Record r = lastRequest();
  // Only the 40-byte header is sent, with no interface entries and no descriptor behind it,
  // because no stored configuration has the value 5.
  ASSERT_EQ(r->Data.size(), 40u);
  EXPECT_EQ(u16(r, 0), 40);
  EXPECT_EQ(u64(r, 24), 0u);
  EXPECT_TRUE(log().Contains("[C] Configuration #5 selected, device unconfigured"));
  roundTrip(bulkUrb(0x81, 8));
  EXPECT_EQ(u64(lastRequest(), 24), 0u);
}

// ---- transfers ----

TEST_F(ClientConfigured, TransfersCompleteWithTheDevicesBytes) {
  roundTrip(controlUrb(0x00, 9, 1, 0, 0));  // handles for 0x81 and 0x02

  const auto in = roundTrip(bulkUrb(0x81, 512));
  EXPECT_EQ(in.status, vhci::urb::success);
  ASSERT_EQ(in.buffer.size(), 512u);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(in.buffer.bytes()[i], scriptedInByte(0x81, i));
  // Bit 0 marks IN and bit 1 allows a short transfer, so 1 + 2 = 3. With SHORT_NOT_OK set further
  // down, only the 1 remains.
  EXPECT_EQ(u32(lastRequest(), 32), 3u);  // IN, short OK

  std::vector<std::uint8_t> out(1000);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
  const auto sent = roundTrip(bulkUrb(0x02, 0, out));
  EXPECT_EQ(sent.status, vhci::urb::success);
  EXPECT_EQ(sent.buffer.size(), out.size());
  EXPECT_EQ(side_.outData(0x02), out);

  auto noShort = bulkUrb(0x81, 64);
  noShort.flags = 1;  // SHORT_NOT_OK
  roundTrip(noShort);
  EXPECT_EQ(u32(lastRequest(), 32), 1u);

  const auto control = roundTrip(controlUrb(0xC0, 0x33, 0, 0, 40));
  ASSERT_EQ(control.buffer.size(), 40u);
  EXPECT_EQ(control.buffer.bytes()[39], scriptedInByte(0, 39));
  // Bit 3 stands for the default control pipe: 8 + 2 + 1 = 0x0B for IN, and 0x0A for the OUT
  // request below.
  EXPECT_EQ(u32(lastRequest(), 32), 0x0Bu);

  roundTrip(controlUrb(0x40, 0x34, 0, 0, 3, {9, 8, 7}));
  EXPECT_EQ(side_.outData(0), (std::vector<std::uint8_t>{9, 8, 7}));
  EXPECT_EQ(u32(lastRequest(), 32), 0x0Au);

  // A zero-length OUT transfer is a transfer too.
  const auto zero = roundTrip(bulkUrb(0x02, 0, {}));
  EXPECT_EQ(zero.status, vhci::urb::success);
  // The URB header alone, with no data behind it.
  EXPECT_EQ(lastRequest()->Data.size(), 128u);
}

TEST_F(ClientLink, EnqueueRefusesMalformedUrbsWithoutSending) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  // The start sequence has already sent its requests, so only growth beyond this number would show
  // that a refused URB got out.
  const std::size_t before = side_.received().size();
  struct Case {
    const char* what;
    vhci::urb::type urb;
    int result;
  };
  auto noHandle = bulkUrb(0x81, 8);
  noHandle.handle = 0;
  auto controlMismatch = controlUrb(0x80, 6, 0x100, 0, 18);
  // wLength stays 18, so the buffer is one byte short of it.
  controlMismatch.buffer.resize(17);
  auto controlPackets = controlUrb(0x80, 6, 0x100, 0, 18);
  controlPackets.iso_packets.resize(16);
  auto bulkPackets = bulkUrb(0x81, 8);
  bulkPackets.iso_packets.resize(16);
  auto isoNoPackets = isochUrb(0x84, {});
  // Gives the URB data, so that the absent packet table is the only thing wrong with it.
  isoNoPackets.buffer.resize(8);
  // One packet of 8 bytes, but the OUT buffer is empty because no data was passed.
  auto isoNoData = isochUrb(0x04, {8});
  auto strange = bulkUrb(0x81, 8);
  strange.transfer = static_cast<vhci::urb::xfer>(4);
  const Case cases[] = {
      {"handle 0", noHandle, EINVAL},
      {"control buffer differs from wLength", controlMismatch, EINVAL},
      {"control with packets", controlPackets, EINVAL},
      {"bulk IN without buffer", bulkUrb(0x81, 0), EINVAL},
      {"interrupt IN without buffer", bulkUrb(0x83, 0, {}, vhci::urb::intr), EINVAL},
      {"bulk with packets", bulkPackets, EINVAL},
      {"isochronous without packets", isoNoPackets, EINVAL},
      {"isochronous without data", isoNoData, EINVAL},
      {"type 4", strange, EPROTONOSUPPORT},
  };
  Completions done;
  // The errors are returned as positive errno values and the callback is not called. Refusal
  // happens within enqueue, so the counts below can be checked without waiting.
  for (const Case& c : cases) EXPECT_EQ(client_->enqueue(c.urb, done.fn()), c.result) << c.what;
  EXPECT_TRUE(log().Contains("enqueue: unexpected endpoint 0x81 type 4"));
  EXPECT_EQ(done.count(), 0u);
  EXPECT_EQ(side_.received().size(), before);
}

// ---- replies that do not fit their request ----

TEST_F(ClientLink, RepliesAreClampedToTheRequestAndTheBytesPresent) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  struct Case {
    const char* what;
    vhci::urb::type urb;
    std::function<void(Record&)> spoil;
    std::size_t length;  // what the kernel gets
  };
  // The length given to the kernel is the smallest of what was asked, declared and present: 10
  // asked with 6 present gives 6, and 16 asked with 100 present gives 16. A URB Length of 0xFFFF
  // puts the start of the data past the end, which leaves 0. For OUT no data comes back, and the
  // declared count is limited by the 8 bytes sent.
  const Case cases[] = {
      {"IN: 10 declared, 6 present", bulkUrb(0x81, 10),
       [](Record& r) { r->Data.resize(128 + 6); }, 6},
      {"IN: more declared and present than asked", bulkUrb(0x81, 16),
       [](Record& r) {
         le::put32(r->Data.data(), 36, 100);
         r->Data.resize(128 + 100);
       },
       16},
      {"IN: URB Length past the data", bulkUrb(0x81, 16),
       [](Record& r) { le::put16(r->Data.data(), 0, 0xFFFF); }, 0},
      {"OUT: more declared than sent", bulkUrb(0x02, 0, std::vector<std::uint8_t>(8, 1)),
       [](Record& r) { le::put32(r->Data.data(), 36, 1000); }, 8},
      {"OUT: short write", bulkUrb(0x02, 0, std::vector<std::uint8_t>(8, 1)),
       [](Record& r) { le::put32(r->Data.data(), 36, 5); }, 5},
      {"control IN: 2 present", controlUrb(0xC0, 1, 0, 0, 8),
       [](Record& r) { r->Data.resize(136 + 2); }, 2},
      {"no URB at all", bulkUrb(0x81, 16), [](Record& r) { r->Data.resize(10); }, 0},
  };
  for (const Case& c : cases) {
    side_.setAnswer([&](const Record& r) {
      Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
      c.spoil(reply);
      return reply;
    });
    const auto done = roundTrip(c.urb);
    EXPECT_EQ(done.buffer.size(), c.length) << c.what;
    if (vhci::urb::dir_in(c.urb)) {
      // No configuration is selected in this test, so the bytes expected are those of endpoint 0
      // even for URBs on 0x81.
      for (std::size_t i = 0; i < done.buffer.size(); ++i)
        ASSERT_EQ(done.buffer.bytes()[i], scriptedInByte(0, i)) << c.what;
    }
  }
  EXPECT_TRUE(log().Contains("handleResponse: buffer size(10) less than UrbHeader(24)"));
}

TEST_F(ClientLink, ReplyWithoutUrbCompletesWithAnError) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  side_.setAnswer([&](const Record& r) {
    Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
    // Less than the 24-byte URB header, so the reply holds no URB status to go by; the completion
    // still has to carry an error and no data.
    reply->Data.resize(10);
    return reply;
  });
  const auto done = roundTrip(bulkUrb(0x81, 16));
  EXPECT_EQ(done.status, vhci::urb::from_errno(mapErrorCode(0x80000300, kErrorNoUrb), false));
  EXPECT_NE(done.status, vhci::urb::success);
  EXPECT_TRUE(done.buffer.empty());
}

// ---- errors, stalls and resets ----

TEST_F(ClientLink, ARefusedRequestFailsWhateverItsUrbStatusSays) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  side_.setAnswer([&](const Record& r) {
    Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
    // Changes only the record's status. The URB inside keeps the result the model gave it, so the
    // test shows that a failed record outranks it, for OUT as well as IN.
    if (isURB(*reply)) reply->Status = static_cast<std::int32_t>(0xC0000002);  // not implemented
    return reply;
  });
  const auto out = roundTrip(bulkUrb(0x02, 0, {1, 2, 3}));
  EXPECT_NE(out.status, vhci::urb::success);
  const auto in = roundTrip(controlUrb(0xC0, 1, 0, 0, 8));
  EXPECT_NE(in.status, vhci::urb::success);
}

TEST_F(ClientConfigured, StallResetsTheEndpointAndBitStuffingAlsoThePort) {
  roundTrip(controlUrb(0x00, 9, 1, 0, 0));
  for (const std::uint32_t status : {kUsbdStallPid, kUsbdBtstuff}) {
    side_.setAnswer([&, status](const Record& r) {
      Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
      // Only transfers with function 9 are spoiled. The reset requests that follow get the model's
      // normal answer.
      if (r->Data.size() >= 4 && le::get16(r->Data.data(), 2) == 9) setUrbStatus(reply, static_cast<int>(status));
      return reply;
    });
    const std::size_t before = side_.received().size();
    const auto done = roundTrip(bulkUrb(0x81, 16));
    EXPECT_EQ(done.status, vhci::urb::from_errno(mapErrorCode(static_cast<int>(status), kErrorStatus), false));
    const std::size_t resets = status == kUsbdBtstuff ? 2 : 1;
    // The URB's completion does not show that the resets have arrived, so the records are awaited:
    // the transfer itself, a pipe reset, and for bit stuffing a port reset as well.
    ASSERT_TRUE(side_.waitReceived(before + 1 + resets, kWait));
    const auto all = side_.received();
    const Record& pipe = all[before + 1];
    EXPECT_EQ(u16(pipe, 0), 40);
    // The function that resets a pipe; the handle at 24 has to be that of the endpoint which
    // failed.
    EXPECT_EQ(u16(pipe, 2), 0x30);
    EXPECT_EQ(u64(pipe, 24), 0x5081u);
    if (status == kUsbdBtstuff) {
      EXPECT_EQ(all[before + 2]->IoControlCode(), 0x220007u);
    }
  }
  // No handle for 0x01: nothing to reset but the port.
  side_.setAnswer([&](const Record& r) {
    Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
    if (r->Data.size() >= 4 && le::get16(r->Data.data(), 2) == 9) setUrbStatus(reply, static_cast<int>(kUsbdBtstuff));
    return reply;
  });
  const std::size_t before = side_.received().size();
  roundTrip(bulkUrb(0x01, 0, {1}));
  ASSERT_TRUE(side_.waitReceived(before + 2, kWait));
  // Without a pipe handle there is no pipe reset, so the port reset comes directly after the
  // transfer.
  EXPECT_EQ(side_.received()[before + 1]->IoControlCode(), 0x220007u);
  EXPECT_TRUE(log().Contains("resetEndpoint(0x1): handle of pipe was not found"));
}

TEST_F(ClientLink, PendingStatusReplies) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  side_.setAnswer([&](const Record& r) {
    Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
    reply->Status = static_cast<std::int32_t>(kStatusPending);
    return reply;
  });
  const auto done = roundTrip(bulkUrb(0x81, 16));
  EXPECT_EQ(done.status, vhci::urb::from_errno(-EINPROGRESS, false));
  EXPECT_TRUE(log().Contains("onServerResponse: USBD_PENDING"));

  // With no request of that number it is dropped without a word.
  log().Clear();
  WUNP_common stray;
  // Neither 999 nor 998 belongs to a request. Records are handled in order, so once 998 has been
  // logged, 999 has been handled too, and the absence of a line for it means something.
  stray.Irp = 999;
  stray.Status = static_cast<std::int32_t>(kStatusPending);
  side_.send(stray);
  stray.Irp = 998;
  stray.Status = 0;
  side_.send(stray);
  flush();
  EXPECT_TRUE(log().Contains("onWunpReceived: unexpected irp 998"));
  EXPECT_FALSE(log().Contains("unexpected irp 999"));
}

// ---- pushed IN data ----

TEST_F(ClientConfigured, PushedInDataCompletesTheUrbsWaitingOnItsPipe) {
  roundTrip(controlUrb(0x00, 9, 1, 0, 0));  // 0x81 gets its handle
  // The URBs wait on this stream context and are not sent through enqueue, so only pushed data or
  // the shutdown can complete them.
  const auto context = client::createStreamContext(nullptr, near_.getDeviceId(), 0, 0x81, 0x81, 2, 64, 0);
  Completions done;
  const auto a = bulkUrb(0x81, 64);
  const auto b = bulkUrb(0x81, 64);
  const auto c = bulkUrb(0x81, 64);
  for (const auto& u : {a, b, c}) context->EnqueueUrb(u, done.fn());

  // 100 bytes pushed, though the URB claims 1000.
  auto pushed = std::make_shared<WUNP_in>();
  pushed->X64 = true;
  pushed->Stream = true;
  pushed->MajorFunction = 15;
  pushed->setIoControlCode(0x220003);
  pushed->Irp = 4242;
  // 128 bytes of URB header and 100 of data. The claim of 1000 further down must not count.
  pushed->Data.resize(128 + 100);
  le::put16(pushed->Data.data(), 0, 128);
  le::put16(pushed->Data.data(), 2, 9);
  le::put64(pushed->Data.data(), 24, 0x5081);
  le::put32(pushed->Data.data(), 36, 1000);
  for (int i = 0; i < 100; ++i) pushed->Data.bytes()[128 + i] = static_cast<std::uint8_t>(i);
  const Crypt bundle = client_->createCrypt({});
  // Hands the record straight to the receive callback on this thread, without the link, so the
  // completions can be checked right after the call.
  bundle.GetWunpReceived()(pushed);

  // The 100 bytes fill the first URB with 64 and the second with the remaining 36, whose last byte
  // is 64 + 35 = 99. Nothing is left for the third, which keeps waiting.
  ASSERT_EQ(done.count(), 2u);
  EXPECT_EQ(done.at(0).handle, a.handle);
  EXPECT_EQ(done.at(0).buffer.size(), 64u);
  EXPECT_EQ(done.at(1).handle, b.handle);
  ASSERT_EQ(done.at(1).buffer.size(), 36u);
  EXPECT_EQ(done.at(1).buffer.bytes()[35], 99);
  EXPECT_EQ(done.at(1).status, vhci::urb::success);

  // A pipe nobody streams drops its data.
  le::put64(pushed->Data.data(), 24, 0x9999);
  // The same record with an unknown handle: it is logged and dropped, and the third URB stays
  // where it is.
  bundle.GetWunpReceived()(pushed);
  EXPECT_TRUE(log().Contains("getEndpointAddress(0x9999): no endpoint for pipe handle"));
  EXPECT_TRUE(log().Contains("[C] auto-in: failed to complete irp 4242 (no context)"));

  // The URB still waiting is given back at shutdown.
  near_.terminate();
  client_.reset();
  ASSERT_EQ(done.count(), 3u);
  EXPECT_EQ(done.at(2).handle, c.handle);
  EXPECT_EQ(done.at(2).status, vhci::urb::canceled);
}

// ---- cancel, shutdown, numbering ----

TEST_F(ClientLink, CancelCompletesTheUrbThenTellsTheFarSide) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  holdRequests();
  Completions done;
  auto urb = bulkUrb(0x81, 64);
  std::vector<std::size_t> sentAtCompletion;
  ASSERT_EQ(client_->enqueue(urb, [&](const vhci::urb::type& u) {
    // Notes how many records the far side had when the URB was given back. If the cancel went out
    // first, this number would already include it.
    sentAtCompletion.push_back(side_.received().size());
    done.fn()(u);
  }), 0);
  const Record request = side_.next(kWait);
  ASSERT_TRUE(request);

  // An unknown handle gives 0 and touches nothing; a pending one gives 1, and its completion has
  // run by the time dequeue returns.
  EXPECT_EQ(client_->dequeue(urb.handle + 777), 0);
  EXPECT_EQ(client_->dequeue(urb.handle), 1);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).status, vhci::urb::canceled);
  const Record cancel = side_.next(kWait);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->Cancel, 1u);
  // The cancel record repeats the number of the request it cancels, and that is how the far side
  // finds it.
  EXPECT_EQ(cancel->Irp, request->Irp);
  EXPECT_EQ(cancel->MajorFunction, 0);
  EXPECT_FALSE(cancel->X64);
  EXPECT_EQ(sentAtCompletion.at(0) + 1, side_.received().size());  // cancel went out after
  // The URB left the pending set with the first cancel, so a second one finds nothing and it
  // cannot be completed twice.
  EXPECT_EQ(client_->dequeue(urb.handle), 0);

  // Its late reply completes nothing.
  side_.send(*ScriptedFarSide::answerFrom(model_, request, nullptr));
  flush();
  EXPECT_TRUE(log().Contains("onWunpReceived: unexpected irp " + std::to_string(request->Irp)));
  EXPECT_EQ(done.count(), 1u);
}

TEST_F(ClientConfigured, ShutdownCancelsPendingUrbsOldestFirst) {
  roundTrip(controlUrb(0x00, 9, 1, 0, 0));
  holdRequests();
  std::vector<std::uint64_t> order;
  std::mutex m;
  auto note = [&](const vhci::urb::type& u) {
    std::lock_guard<std::mutex> lock(m);
    order.push_back(u.handle);
    EXPECT_EQ(u.status, vhci::urb::canceled);
  };
  const auto a = bulkUrb(0x81, 8);
  const auto b = bulkUrb(0x02, 0, {1, 2});
  const auto c = controlUrb(0xC0, 1, 0, 0, 4);
  for (const auto& u : {a, b, c}) ASSERT_EQ(client_->enqueue(u, note), 0);
  // Takes the three held requests, so that the next one taken below is the endpoint reset.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(side_.next(kWait));
  // A stall on a fourth leaves an endpoint reset pending as well.
  side_.setAnswer([&](const Record& r) -> Record {
    // A null record sends no reply, which keeps the reset pending. The other requests are answered
    // with a stall, and that is what causes the reset.
    if (r->Data.size() >= 4 && le::get16(r->Data.data(), 2) == 0x30) return nullptr;
    Record reply = ScriptedFarSide::answerFrom(model_, r, nullptr);
    setUrbStatus(reply, static_cast<int>(kUsbdStallPid));
    return reply;
  });
  Completions stalled;
  ASSERT_EQ(client_->enqueue(bulkUrb(0x81, 8), stalled.fn()), 0);
  ASSERT_TRUE(stalled.wait(1));
  const Record reset = side_.next(kWait);  // held, so still pending
  ASSERT_TRUE(reset);
  EXPECT_EQ(le::get16(reset->Data.data(), 2), 0x30);
  const std::size_t sent = side_.received().size();

  near_.terminate();
  client_.reset();
  // Three handles and no more: the pending reset belongs to no URB, so dropping it gives nothing
  // back to the kernel.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{a.handle, b.handle, c.handle}));
  // Unlike dequeue, a shutdown sends no cancel records for what it gives back.
  EXPECT_EQ(side_.received().size(), sent);  // nothing sent at shutdown
  EXPECT_TRUE(log().Contains("[C] Client instance"));
  EXPECT_TRUE(log().Contains("shutdown. irps sent"));
}

TEST_F(ClientLink, IrpNumbersWrapPastTheTopToOne) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  // Sets the last number used, so the next request takes 0xFFFFFFFF and the one after it 1. The
  // number 0 is skipped.
  client_->setLastIrp(0xFFFFFFFEu);
  roundTrip(bulkUrb(0x81, 8));
  EXPECT_EQ(lastRequest()->Irp, 0xFFFFFFFFu);
  const auto done = roundTrip(bulkUrb(0x81, 8));
  EXPECT_EQ(lastRequest()->Irp, 1u);
  EXPECT_EQ(done.status, vhci::urb::success);
  roundTrip(bulkUrb(0x81, 8));
  EXPECT_EQ(lastRequest()->Irp, 2u);
}

TEST_F(ClientLink, AFailedSendLeavesNothingPending) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  near_.breakLink(true);
  Completions done;
  const auto urb = bulkUrb(0x81, 8);
  // A failed send is reported through the return value alone. The callback stays silent, since the
  // caller gives the URB back itself.
  EXPECT_NE(client_->enqueue(urb, done.fn()), 0);
  near_.breakLink(false);
  EXPECT_EQ(client_->dequeue(urb.handle), 0);  // not pending
  // A reply for its number (the next after the start sequence's four) is
  // unexpected.
  WUNP_common reply;
  // If the failed request were still pending, this reply would complete it and done would count 1.
  reply.Irp = 5;
  side_.send(reply);
  flush();
  EXPECT_TRUE(log().Contains("onWunpReceived: unexpected irp 5"));
  EXPECT_EQ(done.count(), 0u);
}

// A shutdown on another thread that completes the URB while its send is
// still under way and then fails: the URB was given back once, as
// cancelled, and the send counts as taken, so that the caller, who gives
// back what was not sent, does not give it back a second time.
TEST_F(ClientLink, AShutdownDuringAFailingSendCompletesTheUrbOnce) {
  ASSERT_EQ(launch(), USB_SPEED_HIGH);
  Completions done;
  const auto urb = bulkUrb(0x81, 8);
  // Runs inside the send that enqueue makes. The hook removes itself first so that it fires once,
  // then lets the shutdown finish on the other thread before it breaks the link and so makes the
  // send fail. The join would hang if the sending thread held a lock that shutdown needs.
  near_.onSend([&] {
    near_.onSend({});
    std::thread([&] { client_->shutdown(); }).join();
    near_.breakLink(true);
  });
  // The result is 0 despite the failed send, because the shutdown has already given the URB back.
  // An error here would make the caller give it back again.
  EXPECT_EQ(client_->enqueue(urb, done.fn()), 0);
  near_.breakLink(false);
  ASSERT_EQ(done.count(), 1u);
  EXPECT_EQ(done.at(0).handle, urb.handle);
  EXPECT_EQ(done.at(0).status, vhci::urb::canceled);
}

}  // namespace
}  // namespace tilo::testing
