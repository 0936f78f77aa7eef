// A Windows-style enumeration of the simulated device, purely as IRP records
// over the loopback link, answered by the usbfs back end.
#include <string>

#include "tests/usb/engine/linux_server/linux_server_harness.h"

namespace corvane::testing::usb {
namespace {

constexpr std::uint16_t kGetDescriptorFromDevice = 11;
constexpr std::uint16_t kGetStatusFromDevice = 19;
constexpr std::uint16_t kVendorDevice = 23;

// Keeps the low byte of each little-endian UTF-16 unit, so it suits ASCII text only: 'U', 0, 'S',
// 0 becomes "US". Zero terminators stay in the result, and an odd last byte is ignored.
std::string ascii(const Bytes& utf16) {
  std::string text;
  for (std::size_t i = 0; i + 1 < utf16.size(); i += 2) text.push_back(static_cast<char>(utf16[i]));
  return text;
}

class EnumerationTest : public LinuxServerTest {
 protected:
  // The language matters for string descriptors; other types leave it at 0.
  Answer descriptor(std::uint32_t irp, std::uint8_t type, std::uint8_t index, std::uint32_t length,
                    std::uint16_t language = 0) {
    return request(urbRecord(
        irp, controlUrb(descriptorSpec(kGetDescriptorFromDevice, type, index, length, language))));
  }
};

TEST_F(EnumerationTest, WindowsStyleEnumerationThroughRecords) {
  // Uses launch() because the start request is itself part of the sequence and goes out as the
  // first record. The steps share one session and build on each other, so their order matters.
  ASSERT_EQ(launch(), 0);
  const SimDevice sim(device);
  std::uint32_t irp = 1;

  // Plug and play: start, identifiers, capabilities, text.
  ASSERT_EQ(request(pnpRecord(irp++, 0x00)).status(), tilo::kStatusSuccess);
  auto id = pnpRecord(irp++, 0x13);
  // The first parameter selects which identifier is wanted. The comparison below searches within
  // the text, since the identifier may hold more than the vendor and product numbers.
  id->Parameters[0] = 0;  // device id
  const Answer deviceId = request(id);
  EXPECT_EQ(deviceId.status(), tilo::kStatusSuccess);
  EXPECT_NE(ascii(deviceId.data).find("USB\\Vid_1209&Pid_0c0d"), std::string::npos)
      << ascii(deviceId.data);
  auto text = pnpRecord(irp++, 0x0C);
  text->Parameters[0] = 0;  // description
  // Language 0x409 is US English.
  text->Parameters[2] = 0x409;
  const Answer described = request(text);
  EXPECT_EQ(described.status(), tilo::kStatusSuccess);
  EXPECT_NE(ascii(described.data).find("Simulated"), std::string::npos) << ascii(described.data);

  // Descriptors: the device's, the configuration's header then all of it,
  // the languages and the product string.
  const Answer dev = descriptor(irp++, USB_DT_DEVICE, 0, 18);
  ASSERT_EQ(dev.urbStatus(), 0u);
  EXPECT_EQ(dev.transfer(), Bytes(sim.rawDescriptors().begin(), sim.rawDescriptors().begin() + 18));
  const Answer header = descriptor(irp++, USB_DT_CONFIG, 0, 9);
  ASSERT_EQ(header.transferLength(), 9u);
  // Offset 2 of the nine-byte header holds wTotalLength, the size of the configuration with all
  // its interfaces and endpoints. The next request uses it to fetch the whole set, as a host
  // driver does.
  const unsigned total = tilo::le::get16(header.transfer().data(), 2);
  EXPECT_EQ(total, sim.configDescriptor().size());
  EXPECT_EQ(descriptor(irp++, USB_DT_CONFIG, 0, total).transfer(), sim.configDescriptor());
  const Answer languages = descriptor(irp++, USB_DT_STRING, 0, 255);
  ASSERT_EQ(languages.transfer().size(), 4u);
  // The four bytes are a two-byte header and one language id, which the product string request
  // then has to name.
  const std::uint16_t language = tilo::le::get16(languages.transfer().data(), 2);
  // Byte 15 of the device descriptor is iProduct, the index of the product string.
  const std::uint8_t iProduct = sim.rawDescriptors()[15];
  const Answer product = descriptor(irp++, USB_DT_STRING, iProduct, 255, language);
  ASSERT_EQ(product.urbStatus(), 0u);
  const Bytes productBytes = product.transfer();
  ASSERT_GE(productBytes.size(), 2u);
  // Skips the length and type bytes so that only the UTF-16 text is decoded.
  const Bytes productText(productBytes.begin() + 2, productBytes.end());
  EXPECT_FALSE(ascii(productText).empty());

  // Configuration, then traffic on the default pipe.
  const Answer config = selectConfiguration(irp++);
  ASSERT_EQ(config.urbStatus(), 0u);
  const Bytes message{'e', 'c', 'h', 'o'};
  EXPECT_EQ(request(urbRecord(irp++, controlUrb(vendorSpec(kVendorDevice, false, kVendorEcho, 4), message)))
                .urbStatus(),
            0u);
  // Asks for 16 bytes but expects the four stored just before, so a short reply must be trimmed to
  // its real length.
  EXPECT_EQ(request(urbRecord(irp++, controlUrb(vendorSpec(kVendorDevice, true, kVendorEcho, 16))))
                .transfer(),
            message);
  const Answer status = request(
      urbRecord(irp++, controlUrb(descriptorSpec(kGetStatusFromDevice, 0, 0, 2), {0xff, 0xff})));
  EXPECT_EQ(status.urbStatus(), 0u);
  EXPECT_EQ(status.transferLength(), 2u);

  // Alternate setting 1 of interface 1 with its two isochronous pipes.
  const std::uint64_t handle = tilo::le::get64(config.data.data(), 32);
  const Answer alternate = request(urbRecord(irp++, SelectInterface({1, 1, {{}, {}}}, handle, true)));
  ASSERT_EQ(alternate.urbStatus(), 0u);
  // The interface block starts at 32, and its pipe entries of 24 bytes follow from 32 + 24, with
  // the endpoint address at offset 2 of an entry. Addresses 0x02 and 0x82 are endpoint 2 outgoing
  // and incoming, told apart by bit 0x80.
  EXPECT_EQ(alternate.data[32 + 3], 1);  // AlternateSetting
  EXPECT_EQ(alternate.data[32 + 24 + 2], 0x02);
  EXPECT_EQ(alternate.data[32 + 48 + 2], 0x82);

  // Port status and the bus-interface calls the hub driver makes.
  auto port = record(irp++, WUNP_common::kMajorInternalDeviceControl, Bytes(4, 0));
  port->setIoControlCode(0x220013);
  EXPECT_EQ(request(port).status(), tilo::kStatusSuccess);
  for (const std::uint32_t index : {4u, 9u}) {  // QueryBusTime, QueryBusTimeEx
    Bytes call(48, 0);
    tilo::le::put32(call.data(), 0, index);
    // A nonzero marker in the result field; reading 0 afterwards proves that the server wrote it.
    tilo::le::put32(call.data(), 4, 0x12345678);
    const Answer busTime = request(record(irp++, WUNP_common::kMajorBusInterface, call));
    EXPECT_EQ(busTime.status(), tilo::kStatusSuccess) << index;
    ASSERT_EQ(busTime.data.size(), 48u);
    EXPECT_EQ(tilo::le::get32(busTime.data.data(), 4), 0u) << index;
  }

  // Unplugged by the attaching side: the file closes.
  EXPECT_EQ(request(pnpRecord(irp++, 0x02)).status(), tilo::kStatusSuccess);
  // Checked as soon as the removal is answered and while the server still runs, so the file has to
  // be closed by the request itself and not by shutdown.
  EXPECT_EQ(kernel.openFiles(kDeviceNode), 0);
}

}  // namespace
}  // namespace corvane::testing::usb
