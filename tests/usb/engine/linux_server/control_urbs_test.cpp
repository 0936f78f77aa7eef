/*
 * Sends control requests and hub queries to the Linux server as records, then checks the answer
 * and what the simulated kernel was handed. A test calls start() first, wraps a URB with
 * urbRecord() or gives a record() an ioctl code, and passes it to request(). Two results come
 * back: status() belongs to the whole record, urbStatus() to the URB inside it. Submissions are
 * read from the kernel object, where a control transfer is the 8-byte setup packet followed by its
 * data, so asking for one byte shows as 9.
 */
#include "tests/usb/engine/linux_server/linux_server_harness.h"

namespace corvane::testing::usb {
namespace {

// URB function codes, stored as 16 bits at offset 2 of the URB header, right after its 16-bit
// length. The server picks the handling and the length rule by this number.
constexpr std::uint16_t kControlTransfer = 8;
constexpr std::uint16_t kGetDescriptorFromDevice = 11;
constexpr std::uint16_t kSetFeatureToDevice = 13;
constexpr std::uint16_t kClearFeatureToEndpoint = 18;
constexpr std::uint16_t kGetStatusFromDevice = 19;
constexpr std::uint16_t kVendorDevice = 23;
constexpr std::uint16_t kClassInterface = 27;
constexpr std::uint16_t kGetConfiguration = 38;
constexpr std::uint16_t kGetInterface = 39;
constexpr std::uint16_t kSetDescriptorToDevice = 12;
constexpr std::uint16_t kGetMsFeatureDescriptor = 42;
constexpr std::uint16_t kControlTransferEx = 50;

class ControlUrbTest : public LinuxServerTest {};

TEST_F(ControlUrbTest, DescriptorsStatusAndVendorEchoReachTheDevice) {
  start();
  const SimDevice sim(device);

  const Answer dev = request(urbRecord(10, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_DEVICE, 0, 18))));
  EXPECT_EQ(dev.status(), tilo::kStatusSuccess);
  EXPECT_EQ(dev.transferLength(), 18u);
  EXPECT_EQ(dev.transfer(), Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));

  // A configuration asked with a large buffer comes back at its real size.
  const Answer config = request(urbRecord(11, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_CONFIG, 0, 255))));
  EXPECT_EQ(config.urbStatus(), 0u);
  EXPECT_EQ(config.transferLength(), sim.configDescriptor().size());
  EXPECT_EQ(config.transfer(), sim.configDescriptor());

  const Answer languages = request(urbRecord(12, controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_STRING, 0, 255))));
  EXPECT_EQ(languages.urbStatus(), 0u);
  // Four bytes are the smallest useful reply: a two-byte descriptor header and one 16-bit language
  // id.
  ASSERT_GE(languages.transfer().size(), 4u);
  EXPECT_EQ(languages.transfer()[1], USB_DT_STRING);

  // Done before GET_CONFIGURATION below, which expects to read back configuration 1.
  ASSERT_EQ(selectConfiguration(13).urbStatus(), 0u);

  const Bytes message{1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Answer out = request(urbRecord(14, controlUrb(vendorSpec(kVendorDevice, false, kVendorEcho, 9), message)));
  EXPECT_EQ(out.urbStatus(), 0u);
  EXPECT_TRUE(out.transfer().empty());  // OUT data does not travel back
  // The URB flags come back with short-OK and default-pipe set.
  EXPECT_EQ(tilo::le::get32(out.data.data(), 32), 0x0Au);

  // The device returns the nine bytes stored by the outgoing request. Asking for 64 shows that
  // transferLength() reports the bytes actually received, not the size of the buffer.
  const Answer in = request(urbRecord(15, controlUrb(vendorSpec(kVendorDevice, true, kVendorEcho, 64))));
  EXPECT_EQ(in.urbStatus(), 0u);
  EXPECT_EQ(in.transferLength(), 9u);
  EXPECT_EQ(in.transfer(), message);

  // GET_STATUS differs from the other incoming requests here: its URB must already carry two data
  // bytes. The 0xee filler makes sure that the zeros in the reply were written by the server.
  Bytes statusUrb = controlUrb(descriptorSpec(kGetStatusFromDevice, 0, 0, 2), {0xee, 0xee});
  const Answer status = request(urbRecord(16, statusUrb));
  EXPECT_EQ(status.urbStatus(), 0u);
  EXPECT_EQ(status.transfer(), (Bytes{0, 0}));

  const Answer configuration = request(urbRecord(17, controlUrb(descriptorSpec(kGetConfiguration, 0, 0, 1))));
  EXPECT_EQ(configuration.transfer(), (Bytes{1}));
  ControlSpec iface = descriptorSpec(kGetInterface, 0, 0, 1);
  // Offset 4 of the setup packet is wIndex, which selects interface 1.
  tilo::le::put16(iface.setup, 4, 1);
  request(urbRecord(18, controlUrb(iface)));
  const auto submitted = kernel.submittedUrbs(kDeviceNode);
  ASSERT_FALSE(submitted.empty());
  // Endpoint 0x80 is the default pipe in the incoming direction. The length of 9 is the setup
  // packet plus the single byte asked for.
  EXPECT_EQ(submitted.back().endpoint, 0x80);
  EXPECT_EQ(submitted.back().buffer_length, 9);
}

TEST_F(ControlUrbTest, ControlTransferCarriesTheSetupPacketUnchanged) {
  start();
  const SimDevice sim(device);
  // For GET_DESCRIPTOR the high byte of wValue is the descriptor type and the low byte its index,
  // hence the shift by 8.
  const auto setup = setupPacket(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
  // Default pipe; extra bytes after an incoming request are allowed.
  const Answer in = request(urbRecord(10, controlUrb(rawControlSpec(kControlTransferEx, 1 | 8, 18, setup), Bytes(5, 0))));
  EXPECT_EQ(in.urbStatus(), 0u);
  EXPECT_EQ(in.transfer(), Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));

  // Outgoing data is moved behind the setup packet and does not come back.
  const auto echo = setupPacket(USB_TYPE_VENDOR, kVendorEcho, 0, 0, 16);
  const Answer out = request(urbRecord(11, controlUrb(rawControlSpec(kControlTransfer, 8, 16, echo), Bytes(16, 0x42))));
  EXPECT_EQ(out.urbStatus(), 0u);
  EXPECT_TRUE(out.transfer().empty());
  const auto submitted = kernel.submittedUrbs(kDeviceNode);
  ASSERT_FALSE(submitted.empty());
  // 24 is the 8-byte setup packet plus 16 data bytes. Usbfs expects both in one buffer for a
  // control URB, so the data has to start at offset 8.
  EXPECT_EQ(submitted.back().buffer_length, 24);
  EXPECT_EQ(submitted.back().endpoint, 0x00);

  // Without the default-pipe flag the pipe handle must name an endpoint.
  const Answer badHandle = request(urbRecord(12, controlUrb(rawControlSpec(kControlTransfer, 1, 18, setup))));
  EXPECT_EQ(badHandle.urbStatus(), tilo::kUsbdInvalidPipeHandle);

  // A stalled request gives the stall status of a completed URB.
  const auto stall = setupPacket(USB_DIR_IN | USB_TYPE_VENDOR, kVendorStall, 0, 0, 4);
  const Answer stalled = request(urbRecord(13, controlUrb(rawControlSpec(kControlTransfer, 1 | 8, 4, stall))));
  EXPECT_EQ(stalled.urbStatus(), tilo::kUsbdStallPid);
}

TEST_F(ControlUrbTest, MalformedRequestsAreRefusedWithoutTouchingTheDevice) {
  start();
  // Taken after start() so that submissions made while starting do not count. The comparison at
  // the end then shows that the bad URBs were refused before reaching the kernel.
  const std::size_t before = kernel.submittedCount(kDeviceNode);
  const auto in18 = setupPacket(USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_DEVICE << 8, 0, 18);
  // The direction bit says incoming, but its case passes flags 8 without 1 and a length of 0, so
  // it is handled as outgoing. Two data bytes then disagree with a length of zero.
  const auto inNoData = setupPacket(USB_DIR_IN, USB_REQ_GET_STATUS, 0, 0, 0);

  // The URB is built correctly first and then only its stored header length is overwritten, so
  // that field alone causes the refusal.
  Bytes shortHeader = controlUrb(descriptorSpec(kGetDescriptorFromDevice, USB_DT_DEVICE, 0, 18));
  tilo::le::put16(shortHeader.data(), 0, 120);
  Bytes featureLength = controlUrb(descriptorSpec(kSetFeatureToDevice, 0, 0, 0));
  tilo::le::put16(featureLength.data(), 0, 128);
  // This function is refused as a whole, with record status 0xC0000010 where the malformed URBs
  // give kStatusUnsuccessful.
  Bytes msFeature = controlUrb(descriptorSpec(kGetMsFeatureDescriptor, 0, 0, 0));

  struct Case {
    const char* what;
    Bytes urb;
    std::uint32_t urbStatus;
    std::uint32_t status;
    const char* logged;  // may be null
  };
  // The main rule is that the bytes after the URB must match its direction. Incoming requests
  // carry none, so four bytes on a vendor read fail; outgoing ones carry exactly the stated
  // length, so three bytes for a length of 4 fail, as do seven for 8. GET_STATUS must ask for two
  // bytes and bring two. The length 0x10000 is 65536, one more than the 16-bit wLength of a setup
  // packet can hold.
  const std::vector<Case> cases = {
      {"descriptor URB with a short header length", shortHeader, tilo::kUsbdInvalidParameter,
       tilo::kStatusUnsuccessful, "URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE incorrect length"},
      {"SET_FEATURE with a byte after the URB",
       controlUrb(descriptorSpec(kSetFeatureToDevice, 0, 0, 0), {0}), tilo::kUsbdInvalidParameter,
       tilo::kStatusUnsuccessful, "URB_FUNCTION_SET_FEATURE_TO_DEVICE incorrect length"},
      {"feature URB with a wrong header length", featureLength, tilo::kUsbdInvalidParameter,
       tilo::kStatusUnsuccessful, nullptr},
      {"incoming vendor request carrying data",
       controlUrb(vendorSpec(kVendorDevice, true, kVendorEcho, 4), Bytes(4, 0)),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful,
       "URB_FUNCTION_VENDOR_DEVICE incorrect length"},
      {"outgoing class request missing a byte",
       controlUrb(vendorSpec(kClassInterface, false, 1, 4), Bytes(3, 0)),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful,
       "URB_FUNCTION_CLASS_INTERFACE incorrect length"},
      {"outgoing control transfer with surplus data",
       controlUrb(rawControlSpec(kControlTransfer, 8, 0, inNoData), Bytes(2, 0)),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful, nullptr},
      {"SET_DESCRIPTOR shorter than its buffer length",
       controlUrb(descriptorSpec(kSetDescriptorToDevice, USB_DT_STRING, 1, 8), Bytes(7, 0)),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful, nullptr},
      {"GET_STATUS asking one byte", controlUrb(descriptorSpec(kGetStatusFromDevice, 0, 0, 1), {0}),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful, nullptr},
      {"GET_STATUS without its two bytes", controlUrb(descriptorSpec(kGetStatusFromDevice, 0, 0, 2)),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful,
       "URB_FUNCTION_GET_STATUS_FROM_DEVICE incorrect length"},
      {"OS feature descriptor", msFeature, tilo::kUsbdInvalidParameter, 0xC0000010, nullptr},
      {"control transfer longer than a setup packet can say",
       controlUrb(rawControlSpec(kControlTransferEx, 1 | 8, 0x10000, in18)),
       tilo::kUsbdInvalidParameter, tilo::kStatusUnsuccessful, nullptr},
      {"GET_CONFIGURATION longer than a setup packet can say",
       controlUrb(descriptorSpec(kGetConfiguration, 0, 0, 0x10000)), tilo::kUsbdInvalidParameter,
       tilo::kStatusUnsuccessful, nullptr},
  };
  std::uint32_t irp = 100;
  for (const auto& c : cases) {
    // Cleared per case, since a message left by an earlier case could otherwise satisfy the check
    // for this one.
    log.Clear();
    const Answer answer = request(urbRecord(irp++, c.urb));
    EXPECT_EQ(answer.urbStatus(), c.urbStatus) << c.what;
    EXPECT_EQ(answer.status(), c.status) << c.what;
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged)) << c.what;
    }
  }
  // A record too short for any URB keeps its invalid-parameter status.
  EXPECT_EQ(request(urbRecord(irp++, Bytes(10, 0))).status(), tilo::kStatusInvalidParameter);
  EXPECT_EQ(kernel.submittedCount(kDeviceNode), before);
}

TEST_F(ControlUrbTest, ThirtyTwoBitLayoutIsReadAtItsOwnOffsets) {
  start();
  const SimDevice sim(device);
  // The 32-bit header is 80 bytes, with the setup packet in its last eight, from offset 72. Its
  // wValue is therefore at 74 and 75, index first and type second.
  Bytes urb(80, 0);
  tilo::le::put16(urb.data(), 0, 80);
  tilo::le::put16(urb.data(), 2, kGetDescriptorFromDevice);
  // The setup packet's own wLength, at offset 78, stays zero. The 18 bytes returned show that the
  // length is taken from this field.
  tilo::le::put32(urb.data(), 24, 18);  // TransferBufferLength
  urb[74] = 0;                           // Index
  urb[75] = USB_DT_DEVICE;               // DescriptorType
  const Answer answer = request(urbRecord(10, urb, false));
  EXPECT_EQ(answer.status(), tilo::kStatusSuccess);
  // The reply is the 80-byte header followed directly by the 18-byte descriptor.
  ASSERT_EQ(answer.data.size(), 80u + 18u);
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 24), 18u);
  EXPECT_EQ(Bytes(answer.data.begin() + 80, answer.data.end()),
            Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));
}

TEST_F(ControlUrbTest, ClearFeatureOnAnEndpointClearsItsHalt) {
  start();
  // The configuration is selected first because endpoint 0x81 belongs to one of its interfaces,
  // not to the default pipe.
  ASSERT_EQ(selectConfiguration(9).urbStatus(), 0u);
  kernel.halt(kDeviceNode, 0x81);
  ControlSpec clear = descriptorSpec(kClearFeatureToEndpoint, 0, 0, 0);
  // Offset 2 is wValue, the feature to clear, and offset 4 is wIndex, the endpoint address
  // including its direction bit.
  tilo::le::put16(clear.setup, 2, USB_ENDPOINT_HALT);
  tilo::le::put16(clear.setup, 4, 0x81);
  EXPECT_EQ(request(urbRecord(10, controlUrb(clear))).urbStatus(), 0u);
  const auto submitted = kernel.submittedUrbs(kDeviceNode);
  ASSERT_FALSE(submitted.empty());
  // Eight bytes is a setup packet alone; this request has no data stage.
  EXPECT_EQ(submitted.back().buffer_length, 8);
}

TEST_F(ControlUrbTest, HubRequestsAboutTheSharedDevice) {
  start();
  const SimDevice sim(device);
  // Built like the Windows CTL_CODE macro: device type 0x22 in the upper half and the function
  // number shifted left by 2, with access and method bits zero. Function 259 gives 0x22040C, 274
  // gives 0x220448 and 260 gives 0x220410.
  constexpr std::uint32_t kNodeConnectionInformation = (0x22u << 16) | (259u << 2);
  constexpr std::uint32_t kNodeConnectionInformationEx = (0x22u << 16) | (274u << 2);
  constexpr std::uint32_t kDescriptorFromNodeConnection = (0x22u << 16) | (260u << 2);

  // The reply has a fixed part of 35 bytes, so 34 is the largest buffer that must be refused.
  auto tooShort = record(10, WUNP_common::kMajorDeviceControl, Bytes(34, 0));
  tooShort->setIoControlCode(kNodeConnectionInformationEx);
  EXPECT_EQ(request(tooShort).status(), tilo::kStatusInvalidBufferSize);

  // A buffer larger than needed, filled with 0xcc: the reply has to shrink to 35 bytes, and
  // leftover filler would show up in the field checks.
  Bytes info(100, 0xcc);
  tilo::le::put32(info.data(), 0, 2);
  auto ex = record(11, WUNP_common::kMajorDeviceControl, info);
  ex->setIoControlCode(kNodeConnectionInformationEx);
  const Answer answer = request(ex);
  EXPECT_EQ(answer.status(), tilo::kStatusSuccess);
  ASSERT_EQ(answer.data.size(), 35u);
  EXPECT_EQ(answer.record->information(), 35u);
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 0), 2u);
  EXPECT_EQ(Bytes(answer.data.begin() + 4, answer.data.begin() + 22),
            Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));
  EXPECT_EQ(answer.data[22], 0);  // unconfigured
  EXPECT_EQ(answer.data[23], 2);  // high speed in the Windows numbering
  EXPECT_EQ(answer.data[24], 0);
  // The fields are packed without padding: the 16-bit device address sits at 25, the open pipe
  // count at 27 and the connection status at 31, which ends the structure at 35.
  EXPECT_EQ(tilo::le::get16(answer.data.data(), 25), 4u);
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 27), 0u);
  EXPECT_EQ(tilo::le::get32(answer.data.data(), 31), 1u);

  // Selecting a configuration should move byte 22 from 0 to 1. The older query also gives byte 23
  // another meaning: a low-speed flag instead of a speed number.
  ASSERT_EQ(selectConfiguration(12).urbStatus(), 0u);
  auto old = record(13, WUNP_common::kMajorDeviceControl, Bytes(35, 0));
  old->setIoControlCode(kNodeConnectionInformation);
  const Answer oldForm = request(old);
  EXPECT_EQ(oldForm.data[22], 1);  // configuration 1
  EXPECT_EQ(oldForm.data[23], 0);  // not low speed

  // Descriptor from the node connection: the configuration, asked with room
  // to spare, comes back at its real length.
  Bytes descriptorRequest(12, 0);
  // The request is a 4-byte connection index followed by a setup packet, so wValue lies at 6 and
  // wLength at 10.
  tilo::le::put16(descriptorRequest.data(), 6, USB_DT_CONFIG << 8);
  tilo::le::put16(descriptorRequest.data(), 10, 255);
  auto descriptor = record(14, WUNP_common::kMajorDeviceControl, descriptorRequest);
  descriptor->setIoControlCode(kDescriptorFromNodeConnection);
  const Answer got = request(descriptor);
  EXPECT_EQ(got.status(), tilo::kStatusSuccess);
  // information() counts the 12 request bytes as well as the descriptor behind them.
  EXPECT_EQ(got.record->information(), 12 + sim.configDescriptor().size());
  EXPECT_EQ(Bytes(got.data.begin() + 12, got.data.end()), sim.configDescriptor());

  // wLength 0 counts as outgoing: nothing comes back but the request.
  Bytes empty(12, 0);
  tilo::le::put16(empty.data(), 6, USB_DT_DEVICE << 8);
  auto nothing = record(15, WUNP_common::kMajorDeviceControl, empty);
  nothing->setIoControlCode(kDescriptorFromNodeConnection);
  const Answer none = request(nothing);
  EXPECT_EQ(none.data.size(), 12u);
  EXPECT_EQ(none.record->information(), 12u);
  EXPECT_TRUE(log.Contains("GET_DESCRIPTOR_FROM_NODE_CONNECTION: ConnectionIndex 0, actual length 0"));

  // Eleven bytes is one short of the connection index plus setup packet.
  auto shortRequest = record(16, WUNP_common::kMajorDeviceControl, Bytes(11, 0));
  shortRequest->setIoControlCode(kDescriptorFromNodeConnection);
  EXPECT_EQ(request(shortRequest).status(), tilo::kStatusInvalidBufferSize);
}

TEST_F(ControlUrbTest, NodeInformationWithoutDeviceFactsNamesNoDevice) {
  start();
  // The reopen of a second start cannot read the facts any more.
  sysfs.removeAttribute("1-2", "devnum");
  // The second start opens the device again and fails without devnum. The node query that follows
  // must then report a missing device instead of answering with facts from the first start.
  EXPECT_EQ(request(pnpRecord(2, 0)).status(), 0xC00000C0u);  // the device does not exist
  auto info = record(10, WUNP_common::kMajorDeviceControl, Bytes(35, 0));
  info->setIoControlCode((0x22u << 16) | (274u << 2));
  EXPECT_EQ(request(info).status(), tilo::kStatusNoSuchDevice);
}

TEST_F(ControlUrbTest, NodeDescriptorRequestIsAnsweredOnceWhenTheDeviceRefuses) {
  start();
  constexpr std::uint32_t kDescriptorFromNodeConnection = (0x22u << 16) | (260u << 2);
  // The refusal comes from the submission itself, so no completion will follow to produce the
  // answer. The error path has to send it, and send it once.
  kernel.refuseSubmission(kDeviceNode, 1, ENODEV);
  Bytes descriptorRequest(12, 0);
  tilo::le::put16(descriptorRequest.data(), 6, USB_DT_DEVICE << 8);
  tilo::le::put16(descriptorRequest.data(), 10, 18);
  auto r = record(10, WUNP_common::kMajorDeviceControl, descriptorRequest);
  r->setIoControlCode(kDescriptorFromNodeConnection);
  const Answer answer = request(r);
  EXPECT_EQ(answer.status(), tilo::ntstatus_from_usbd(tilo::kUsbdDeviceGone));
  // Only the request's own 12 bytes come back, with no descriptor data.
  EXPECT_EQ(answer.data.size(), 12u);
  // A further round trip gives a wrongly repeated answer to record 10 time to arrive before the
  // answers are counted.
  EXPECT_EQ(request(pnpRecord(11, 2)).status(), tilo::kStatusSuccess);
  EXPECT_EQ(answersFor(10), 1);
}

}  // namespace
}  // namespace corvane::testing::usb
