/*
 * Checks the helpers that validate and walk raw USB descriptors, decode their fields and dump them
 * as text. A table of crafted configuration blocks, many made by changing single bytes of a good
 * one, goes through the configuration checks. Other tests step through a block interface by
 * interface, try single descriptors at their length limits, and pin exact bit, name and dump
 * results. DescriptorBytes is a view that owns nothing: results point into the vector they came
 * from, which has to outlive them, and "not found" is an empty view.
 */
#include "usb/engine/descriptors/raw_descriptors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/usb/engine/descriptor_blocks.h"

namespace {

using corvane::testing::AlternateSettingsConfig;
using corvane::testing::KeyboardConfig;
using corvane::testing::MassStorageConfig;
using Bytes = std::vector<std::uint8_t>;

// Changes its own copy, so calls can be nested freely. An offset beyond the block throws instead
// of growing it.
Bytes With(Bytes b, std::size_t offset, std::uint8_t value) {
  b.at(offset) = value;
  return b;
}

// Shortens the bytes but leaves wTotalLength alone; a case that wants the two to agree has to set
// byte 2 as well.
Bytes Cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

Bytes Append(Bytes b, const Bytes& more) {
  b.insert(b.end(), more.begin(), more.end());
  return b;
}

// The keyboard block has 34 bytes: configuration at 0, interface at 9, HID descriptor at 18,
// endpoint at 27. Byte 4 is therefore bNumInterfaces, byte 13 bNumEndpoints and byte 18 the HID
// bLength. Setting byte 18 to 0x11 makes that descriptor end at 18 + 17 = 35, one past the block.
struct ConfigCase {
  const char* name;
  std::function<Bytes()> block;
  // Counts interface descriptors, alternate settings included; a refused block has a kConfig code
  // here, which the checks below take to be negative.
  int total;  // get_total_interfaces
};

// Every block lives in a vector of exactly its size, so a walk that reads one
// byte too far shows up under AddressSanitizer.
const ConfigCase kConfigCases[] = {
    {"keyboard", KeyboardConfig, 1},
    {"mass storage", MassStorageConfig, 1},
    {"alternate settings counted one by one", AlternateSettingsConfig, 3},
    {"trailing bytes beyond wTotalLength are ignored",
     [] { return Append(KeyboardConfig(), {0x07, 0x05}); }, 1},
    {"one interface without endpoints",
     [] {
       // wTotalLength 0x12 is 18: 9 bytes of configuration and 9 of interface.
       return Bytes{0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
                    0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
     },
     1},
    {"empty configuration",
     [] {
       // The 7 bytes behind the header bring wTotalLength to 16. They matter: a configuration
       // descriptor with nothing behind it is refused as a bad header.
       return Bytes{0x09, 0x02, 0x10, 0x00, 0x00, 0x01, 0x00, 0x80, 0x32,
                    0x07, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00};
     },
     0},
    {"no bytes", [] { return Bytes{}; }, kConfigNull},
    {"configuration descriptor alone", [] { return Cut(With(KeyboardConfig(), 2, 9), 9); },
     kConfigBadHeader},
    {"header shorter than 9 bytes", [] { return Cut(KeyboardConfig(), 5); }, kConfigBadHeader},
    {"bLength not 9", [] { return With(KeyboardConfig(), 0, 8); }, kConfigBadHeader},
    {"not a configuration descriptor", [] { return With(KeyboardConfig(), 1, 1); },
     kConfigBadHeader},
    {"wTotalLength beyond the data", [] { return Cut(KeyboardConfig(), 33); }, kConfigTruncated},
    {"more interfaces declared than carried", [] { return With(KeyboardConfig(), 4, 2); },
     kConfigMissingInterfaces},
    {"interface descriptor too short to be one",
     [] { return With(MassStorageConfig(), 9, 8); }, kConfigBadDescriptor},
    {"endpoint cut by wTotalLength", [] { return With(KeyboardConfig(), 2, 30); },
     kConfigSizeMismatch},
    {"interface declares two endpoints, block carries one",
     [] { return With(KeyboardConfig(), 13, 2); }, kConfigSizeMismatch},
    {"class descriptor running past wTotalLength",
     [] { return With(With(KeyboardConfig(), 18, 0x11), 13, 0); }, kConfigSizeMismatch},
    {"class descriptor with bLength 0",
     [] { return With(With(KeyboardConfig(), 18, 0), 13, 0); }, kConfigBadDescriptor},
    {"class descriptor with bLength 1",
     [] { return With(With(KeyboardConfig(), 18, 1), 13, 0); }, kConfigBadDescriptor},
    {"zero-length descriptor among the endpoints",
     [] { return With(KeyboardConfig(), 18, 0); }, kConfigSizeMismatch},
};

// The code depends on which check fails first. A zero bLength at byte 18 of the keyboard block
// gives kConfigBadDescriptor when no endpoints are declared, but kConfigSizeMismatch when one is.
TEST(RawDescriptors, ConfigurationChecksOverCraftedBlocks) {
  for (const auto& c : kConfigCases) {
    SCOPED_TRACE(c.name);
    const Bytes block = c.block();
    const DescriptorBytes bytes(block.data(), block.size());
    const int total = get_total_interfaces(bytes);
    EXPECT_EQ(total, c.total);
    // A total of 0 passes here and in is_config: a configuration without interfaces is still well
    // formed.
    EXPECT_EQ(tilo_check_config(bytes), total > 0 ? 0 : total);
    EXPECT_EQ(is_config(bytes), total >= 0 ? 1 : 0);
    // For a total of 0 the view is not empty although the block has no interface, so a caller
    // still has to ask is_interface.
    EXPECT_EQ(first_interface(bytes, true).empty(), total < 0);
    // Finding and dumping stay inside the block whatever it holds.
    const DescriptorBytes found = find_interface(bytes, 0, 0);
    // Here the limit lies between 0 and 1 instead: without an interface there is nothing to find,
    // and the dump below reports the block as bad.
    EXPECT_EQ(found.empty(), total < 1);
    const std::string dump = tilo::asString(tilo::usb_config_descriptor{bytes});
    EXPECT_EQ(dump == "bad usb_config_descriptor", total < 1) << dump;
  }
}

TEST(RawDescriptors, WalksTheInterfacesAndEndpointsOfARealBlock) {
  const Bytes block = AlternateSettingsConfig();
  const DescriptorBytes bytes(block.data(), block.size());

  const DescriptorBytes if0 = first_interface(bytes, true);
  ASSERT_TRUE(is_interface(if0));
  // Comparing pointers and not contents shows that the view lies inside the block and starts at
  // the right byte.
  EXPECT_EQ(if0.data(), block.data() + 9);
  // 9 bytes of interface and one endpoint of 7.
  EXPECT_EQ(get_interface_size(if0), 16u);

  const DescriptorBytes ep = first_endpoint(if0);
  ASSERT_TRUE(is_endpoint(ep));
  EXPECT_EQ(ep[2], 0x83);
  EXPECT_EQ(find_endpoint(if0, 0x83).data(), ep.data());
  EXPECT_TRUE(find_endpoint(if0, 0x81).empty()) << "0x81 belongs to another interface";

  // next_interface gets nothing but the previous view, so that view has to run past its own
  // interface into the rest of the block.
  const DescriptorBytes if1alt0 = next_interface(if0);
  ASSERT_TRUE(is_interface(if1alt0));
  EXPECT_EQ(get_interface_size(if1alt0), 9u);
  // The walk goes by descriptor, not by interface number, so setting 1 of interface 1 is a step of
  // its own.
  const DescriptorBytes if1alt1 = next_interface(if1alt0);
  EXPECT_EQ(if1alt1.data(), find_interface(bytes, 1, 1).data());
  EXPECT_EQ(find_interface(bytes, 1, 0).data(), if1alt0.data());
  EXPECT_TRUE(find_interface(bytes, 2, 0).empty());
  EXPECT_TRUE(next_interface(if1alt1).empty()) << "the last interface ends the block";

  // Class-specific descriptors between interface and endpoint count in the size.
  const Bytes kb = KeyboardConfig();
  const DescriptorBytes kbIf = first_interface(DescriptorBytes(kb.data(), kb.size()), true);
  // Interface 9, HID descriptor 9 and endpoint 7 make 25.
  EXPECT_EQ(get_interface_size(kbIf), 25u);
  EXPECT_EQ(find_endpoint(kbIf, 0x81).data(), kb.data() + 27);
  // first_endpoint gives the descriptor right behind the interface, whatever its type. Test the
  // result with is_endpoint, or use find_endpoint, which passes over the HID descriptor.
  EXPECT_FALSE(is_endpoint(first_endpoint(kbIf))) << "the HID descriptor comes first";
}

TEST(RawDescriptors, RecognisesDescriptorsOnlyWithinTheirBytes) {
  const Bytes endpoint7{0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A};
  const Bytes endpoint9{0x09, 0x05, 0x81, 0x01, 0xC0, 0x00, 0x01, 0x00, 0x00};
  const Bytes endpoint8{0x08, 0x05, 0x81, 0x01, 0xC0, 0x00, 0x01, 0x00};
  const Bytes interface9{0x09, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
  const auto span = [](const Bytes& b) { return DescriptorBytes(b.data(), b.size()); };

  EXPECT_TRUE(is_endpoint(span(endpoint7)));
  EXPECT_TRUE(is_endpoint(span(endpoint9))) << "audio endpoint";
  // Lengths 7 and 9 are accepted for an endpoint, but not the 8 between them.
  EXPECT_FALSE(is_endpoint(span(endpoint8)));
  EXPECT_FALSE(is_endpoint(span(endpoint7).first(6))) << "bLength past the bytes";
  EXPECT_FALSE(is_endpoint(span(interface9)));
  EXPECT_TRUE(is_interface(span(interface9)));
  EXPECT_FALSE(is_interface(span(interface9).first(8)));
  EXPECT_FALSE(is_interface(span(endpoint9)));
  EXPECT_FALSE(is_interface({}));
  EXPECT_FALSE(is_endpoint({}));
  EXPECT_TRUE(first_endpoint(span(endpoint7)).empty());
  EXPECT_TRUE(next_endpoint({}).empty());
  // Adding a bLength of 0 would leave a walk on the same byte for ever, so the end is reported
  // instead.
  EXPECT_TRUE(next_endpoint(Bytes{0x00, 0x24}).empty()) << "bLength 0 never advances";
  EXPECT_EQ(get_interface_size(span(endpoint7)), 0u);
  EXPECT_TRUE(next_interface(span(endpoint7)).empty());
}

TEST(RawDescriptors, BitHelpersAndNames) {
  // At high speed bits 11 and 12 count the additional transactions per microframe. 0x1400 is 0x400
  // with 2 in those bits, so the result is 1024 * (1 + 2) = 3072. At full speed the value comes
  // back as it is.
  EXPECT_EQ(getMaximumPacketSize(USB_SPEED_HIGH, 0x1400), 3072u);
  EXPECT_EQ(getMaximumPacketSize(USB_SPEED_FULL, 0x1400), 0x1400u);
  EXPECT_EQ(getMaximumPacketSize(USB_SPEED_HIGH, 0x0200), 512u);
  // Only the low four bits of the number are kept: 0x12 becomes 2, and the IN direction adds 0x80.
  EXPECT_EQ(make_endpoint_address(0x12, 1), 0x82);
  EXPECT_EQ(make_endpoint_address(3, 0), 0x03);
  EXPECT_EQ(get_endpoint_num(0x83), 3);
  EXPECT_EQ(get_endpoint_dir(0x83), 0x80);
  EXPECT_TRUE(is_endpoint_dir_in(0x81));
  EXPECT_TRUE(is_endpoint_dir_out(0x01));
  // The low two bits hold the type: 0x0D & 3 is 1, isochronous.
  EXPECT_EQ(get_transfer_type(0x0D), 1);

  const Bytes inWithData{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  // Bytes 6 and 7 are wLength. At 0 there is no data to read from the device, so the request
  // counts as OUT in spite of the 0x80 in byte 0.
  const Bytes inWithoutData{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  const Bytes out{0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(is_request_dir_in(inWithData), 1);
  EXPECT_EQ(is_request_dir_out(inWithData), 0);
  EXPECT_EQ(is_request_dir_in(inWithoutData), 0);
  EXPECT_EQ(is_request_dir_out(inWithoutData), 1);
  EXPECT_EQ(is_request_dir_out(out), 1);
  // Seven bytes are not a whole setup packet, so the answer is 0 even though they begin an OUT
  // request.
  EXPECT_EQ(is_request_dir_out(DescriptorBytes(out).first(7)), 0);

  // The inputs match the order of Linux's usbfs URB types (isochronous, interrupt, control, bulk)
  // and the results the numbering in bmAttributes, so interrupt goes from 1 to 3.
  const int mapped[] = {1, 3, 0, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(map_transfer_type(i), mapped[i]);
  EXPECT_EQ(map_transfer_type(4), -1);

  EXPECT_STREQ(get_speed_str(5), "super");
  // An argument out of range gives a message and not a null pointer, so the result can be printed
  // directly.
  EXPECT_STREQ(get_speed_str(6), "bad get_speed_str() argument");
  // The type bits are expected in place, as 0x40, and not shifted down to 2.
  EXPECT_STREQ(get_usb_type(0x40), "VENDOR");
  EXPECT_STREQ(get_usb_type(0x10), "bad get_usb_type() argument");
  EXPECT_STREQ(get_usb_recipient(5), "RPIPE");
  EXPECT_STREQ(get_usb_recipient(-1), "bad get_usb_recipient() argument");
  EXPECT_STREQ(get_descr_type(1), "DT_DEVICE");
  EXPECT_STREQ(get_descr_type(8), "DT_INTERFACE_POWER");
  EXPECT_STREQ(get_descr_type(0), "bad get_descr_type() argument");
  EXPECT_STREQ(get_descr_type(9), "bad get_descr_type() argument");
  EXPECT_STREQ(get_transfer_type_str(3), "INT");
  EXPECT_STREQ(get_transfer_type_str(4), "bad get_transfer_type_str() argument");
}

TEST(RawDescriptors, TextDumps) {
  const Bytes kb = KeyboardConfig();
  // The HID descriptor between interface and endpoint adds no text, and each part ends with a
  // space.
  EXPECT_EQ(tilo::asString(tilo::usb_config_descriptor{kb}),
            "config(bLength 9, DT_CONFIG, wTotalLength 34, bNumInterfaces 1, "
            "TotalInterfaces(with Alt) 1, bConfigurationValue 1, iConfiguration 0, "
            "bmAttributes 0xa0, bMaxPower 0x32) "
            "interface(bLength 9, DT_INTERFACE, bInterfaceNumber 0, bAlternateSetting 0, "
            "bNumEndpoints 1, bInterfaceClass 0x3, bInterfaceSubClass 0x1, "
            "bInterfaceProtocol 0x1, iInterface 0) "
            "endpoint(bLength 7, DT_ENDPOINT, bEndpointAddress 0x81(#0x1), INT IN, "
            "bmAttributes 0x3, wMaxPacketSize 0x8, bInterval 0xa) ");

  const Bytes audio{0x09, 0x05, 0x02, 0x09, 0xC0, 0x00, 0x01, 0x00, 0x00};
  // A bLength of 9 adds bRefresh and bSynchAddress to the text. ISOC comes from the low two bits
  // of 0x09, while bmAttributes is printed whole.
  EXPECT_EQ(tilo::asString(tilo::usb_endpoint_descriptor{audio}),
            "endpoint(bLength 9, DT_ENDPOINT, bEndpointAddress 0x2(#0x2), ISOC OUT, "
            "bmAttributes 0x9, wMaxPacketSize 0xc0, bInterval 0x1, bRefresh 0, "
            "bSynchAddress 0) ");
  // bLength still says 9 while the view holds 8 bytes, so no field is printed at all.
  EXPECT_EQ(tilo::asString(tilo::usb_endpoint_descriptor{DescriptorBytes(audio).first(8)}),
            "bad usb_endpoint_descriptor");
  EXPECT_EQ(tilo::asString(tilo::usb_interface_descriptor{audio}),
            "bad usb_interface_descriptor");
}

}  // namespace
