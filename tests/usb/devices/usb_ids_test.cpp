/*
 * Checks how the text of a usb.ids list becomes vendor entries and how the built-in table answers
 * lookups. The parser tests feed ParseUsbIds short hand-made texts, while the table test walks
 * kVendorTable and then queries it through FindVendorName. Both sides share one rule: id 0 ends
 * the table, so it can never be a vendor.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "usb/devices/usb_ids_parser.h"
#include "usb/devices/vendor_names.h"

namespace corvane::USB {
namespace {

TEST(UsbIdsParserTest, TakesVendorLinesOnlyUpToTheClassSections) {
  const std::string text =
      "#\n"
      "# comment 0001  Not a vendor\n"
      "\n"
      "0bda  Realtek Semiconductor Corp.\n"
      "\t0129  RTS5129 Card Reader Controller\n"
      "\t\t00  an interface\n"
      "0403  Future Technology Devices International, Ltd\r\n"
      "0000  Zero is the end marker\n"
      "abcd  \n"
      "ABCE\n"
      "12g4  not hex\n"
      "123  three digits\n"
      "12345  five digits\n"
      "0403  A second line for 0403\n"
      "1547  SG Intec Ltd & Co KG\n"
      "# List of known device classes, subclasses and protocols\n"
      "C 00  (Defined at Interface level)\n"
      "\t01  Audio\n"
      "HID 22  Report\n"
      "0ace  after the sections\n";
  // Five ids survive. Indented lines, 0000, ids that are not exactly four hex digits, and 0ace
  // after the class sections are dropped; the second 0403 line loses to the first.
  const auto vendors = ParseUsbIds(text);
  ASSERT_EQ(vendors.size(), 5u);
  // Sorted by id, although 0bda comes first in the text. The carriage return after 0403's name is
  // gone, ABCE is read as hex in either case, and an empty or absent name becomes "Unknown
  // device".
  const struct {
    std::uint16_t id;
    const char* name;
  } expected[] = {{0x0403, "Future Technology Devices International, Ltd"},
                  {0x0bda, "Realtek Semiconductor Corp."},
                  {0x1547, "SG Intec Ltd & Co KG"},
                  {0xabcd, "Unknown device"},
                  {0xabce, "Unknown device"}};
  for (std::size_t i = 0; i < vendors.size(); ++i) {
    EXPECT_EQ(vendors[i].id, expected[i].id) << i;
    EXPECT_EQ(vendors[i].name, expected[i].name) << i;
  }
}

TEST(UsbIdsParserTest, LongNamesAreCutAndEmptyTextGivesNothing) {
  EXPECT_TRUE(ParseUsbIds("").empty());
  EXPECT_TRUE(ParseUsbIds("\n\n\t0001  x\n").empty());
  const auto vendors = ParseUsbIds("0001  " + std::string(1000, 'n'));
  ASSERT_EQ(vendors.size(), 1u);
  EXPECT_EQ(vendors[0].name.size(), kMaxVendorName);
}

TEST(VendorTableTest, BuiltFromTheSystemList) {
  // Ascending and ended by id 0.
  std::size_t entries = 0;
  for (const VendorEntry* e = kVendorTable; e->id != 0; ++e, ++entries) {
    if (e != kVendorTable) {
      // Strictly less, so a duplicate id fails as well as a wrong order.
      EXPECT_LT(e[-1].id, e->id);
    }
  }
  // With no list at build time the table holds just its end marker, and the lookups below would
  // have nothing to find.
  if (entries == 0) {
    GTEST_SKIP() << "built without usb.ids";
  }
  ASSERT_NE(FindVendorName(0x0403), nullptr);
  EXPECT_EQ(std::string(FindVendorName(0x0403)), "Future Technology Devices International, Ltd");
  EXPECT_NE(FindVendorName(0x1547), nullptr);
  EXPECT_EQ(FindVendorName(0x3689), nullptr);
  EXPECT_EQ(FindVendorName(0x465A), nullptr);
  // The end marker itself must not count as a match.
  EXPECT_EQ(FindVendorName(0), nullptr);
}

}  // namespace
}  // namespace corvane::USB
