/*
 * Pins the byte layout of the records exchanged with the virtual host controller driver. Most
 * tests write a record into a buffer, compare it with a hex string and read it back, so an error
 * made alike in both directions still shows up against the fixed bytes. Records with addresses are
 * checked in a 32-bit and a 64-bit form. The last tests cover refused sizes and addresses, and the
 * entries for isochronous packets.
 */
#include "usb/engine/vhci/vhci_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace vhci::wire;
using Bytes = std::vector<std::uint8_t>;

// "0a 0b ..." with spaces and "|" as separators for readability.
Bytes Hex(const std::string& text) {
  // Keeps the hex digits and drops everything else, then converts them in pairs: "0a | 0b" becomes
  // "0a0b" and yields 0x0a, 0x0b. A digit left over at the end is ignored.
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

TEST(VhciRecords, IoctlCodesCarryTheRecordSizes) {
  EXPECT_EQ(recordSize(kRegister), kRegistrationSize);
  EXPECT_EQ(recordSize(kPortState), kPortStatusSize);
  EXPECT_EQ(recordSize(kFetchWork), kWorkItemSize);
  // The two widths differ by two addresses of 4 or 8 bytes. A give-back is an 8-byte handle, the
  // addresses and four 4-byte numbers: 8+8+16 = 32 or 8+16+16 = 40. A data request has two numbers
  // instead of four, giving 24 or 32.
  EXPECT_EQ(recordSize(kGiveBack32), 32u);
  EXPECT_EQ(recordSize(kFetchData32), 24u);
  EXPECT_EQ(recordSize(kGiveBack64), 40u);
  EXPECT_EQ(recordSize(kFetchData64), 32u);
  EXPECT_EQ(giveBackCode(kNativeWidth), sizeof(void*) == 8 ? kGiveBack64 : kGiveBack32);
}

TEST(VhciRecords, RegistrationBytes) {
  Registration r;
  r.dev_id = 0x01020304;
  r.busnum = 5;
  // A negative value checks the two's complement form: -2 is written as fe ff ff ff.
  r.busnum2 = -2;
  std::memcpy(r.bus_id.data(), "hcd.0", 5);
  r.port_count = 15;
  const Bytes golden = Hex(
      "04 03 02 01 | 05 00 00 00 | fe ff ff ff |"
      "68 63 64 2e 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 |"
      "0f 00 00 00");
  // The 0xEE fill exposes any byte that write() leaves untouched, including padding and reserved
  // bytes, which are expected to be zero.
  Bytes out(kRegistrationSize, 0xEE);
  ASSERT_TRUE(write(r, out));
  EXPECT_EQ(out, golden);
  Registration back;
  ASSERT_TRUE(read(golden, back));
  EXPECT_EQ(back, r);
}

TEST(VhciRecords, PortStatusBytesAndReservedZero) {
  const PortStatus p{0x0503, 0x0011, 7, 3};
  Bytes out(kPortStatusSize, 0xEE);
  ASSERT_TRUE(write(p, out));
  EXPECT_EQ(out, Hex("03 05 11 00 07 03 00 00"));
  PortStatus back;
  ASSERT_TRUE(read(out, back));
  EXPECT_EQ(back, p);
}

TEST(VhciRecords, UrbWorkItemBytes) {
  WorkItem w;
  w.kind = kWorkUrb;
  w.handle = 0x1122334455667788ull;
  w.timeout = 50;
  // The fields hold different values so that swapped fields change the bytes. The time-out and the
  // kind come last in the record: 50 is 32 00, followed by 01 00 for a URB.
  w.urb = {0x80, 6, 0x0100, 0x0409, 0x0012, 18, 8, 3, 0x0041, 0x0203, 5, 0x81, 3};
  const Bytes golden = Hex(
      "88 77 66 55 44 33 22 11 | 80 06 00 01 09 04 12 00 |"
      "12 00 00 00 | 08 00 00 00 | 03 00 00 00 | 41 00 | 03 02 | 05 81 03 00 |"
      "32 00 01 00");
  Bytes out(kWorkItemSize, 0xEE);
  ASSERT_TRUE(write(w, out));
  EXPECT_EQ(out, golden);
  WorkItem back;
  ASSERT_TRUE(read(golden, back));
  EXPECT_EQ(back.handle, w.handle);
  EXPECT_EQ(back.urb, w.urb);
  EXPECT_EQ(back.timeout, 50);
  EXPECT_EQ(back.kind, kWorkUrb);
}

TEST(VhciRecords, PortAndCancelWorkItemBytes) {
  WorkItem port;
  port.kind = kWorkPort;
  // A port status takes the first 8 of the 28 bytes that a URB description fills, and the other 20
  // must be zero. The time-out is 16 bits wide, so -1 is ff ff.
  port.port = {0x0113, 0x0010, 15, 1};
  port.timeout = -1;
  Bytes out(kWorkItemSize, 0xEE);
  ASSERT_TRUE(write(port, out));
  EXPECT_EQ(out, Hex("00 00 00 00 00 00 00 00 | 13 01 10 00 0f 01 00 00 |"
                     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 |"
                     "ff ff 00 00"));
  WorkItem back;
  ASSERT_TRUE(read(out, back));
  EXPECT_EQ(back.port, port.port);
  EXPECT_EQ(back.timeout, -1);

  WorkItem cancel;
  cancel.kind = kWorkCancel;
  cancel.handle = 0xffff888012340140ull;
  // The buffer still holds the port item, so this also checks that a cancellation clears the
  // middle 28 bytes.
  ASSERT_TRUE(write(cancel, out));
  EXPECT_EQ(out, Hex("40 01 34 12 80 88 ff ff | 00 00 00 00 00 00 00 00 |"
                     "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 |"
                     "00 00 02 00"));
}

struct WidthCase {
  const char* name;
  Width width;
  std::uint64_t buffer;
  std::uint64_t iso;
  const char* dataRequest;
  const char* giveBack;
};

const WidthCase kWidths[] = {
    {"32-bit", Width::k32, 0x10203040, 0x50607080,
     "08 07 06 05 04 03 02 01 | 40 30 20 10 | 80 70 60 50 | 00 01 00 00 | 04 00 00 00",
     "08 07 06 05 04 03 02 01 | 40 30 20 10 | 80 70 60 50 | e0 ff ff ff | 40 00 00 00 |"
     "04 00 00 00 | 01 00 00 00"},
    {"64-bit", Width::k64, 0x00007f0010203040ull, 0x00007f0050607080ull,
     "08 07 06 05 04 03 02 01 | 40 30 20 10 00 7f 00 00 | 80 70 60 50 00 7f 00 00 |"
     "00 01 00 00 | 04 00 00 00",
     "08 07 06 05 04 03 02 01 | 40 30 20 10 00 7f 00 00 | 80 70 60 50 00 7f 00 00 |"
     "e0 ff ff ff | 40 00 00 00 | 04 00 00 00 | 01 00 00 00"},
};

TEST(VhciRecords, DataRequestAndGiveBackInBothWidths) {
  for (const WidthCase& c : kWidths) {
    SCOPED_TRACE(c.name);
    // Both widths use the same handle and counts, so their expected bytes differ only in the size
    // and values of the two addresses. The length 256 becomes 00 01 00 00.
    const DataRequest d{0x0102030405060708ull, c.buffer, c.iso, 256, 4};
    Bytes out(dataRequestSize(c.width), 0xEE);
    ASSERT_TRUE(write(d, c.width, out));
    EXPECT_EQ(out, Hex(c.dataRequest));
    DataRequest dBack;
    ASSERT_TRUE(read(out, c.width, dBack));
    EXPECT_EQ(dBack, d);

    const GiveBack g{0x0102030405060708ull, c.buffer, c.iso, -32, 64, 4, 1};
    Bytes gOut(giveBackSize(c.width), 0xEE);
    ASSERT_TRUE(write(g, c.width, gOut));
    EXPECT_EQ(gOut, Hex(c.giveBack));
    GiveBack gBack;
    ASSERT_TRUE(read(gOut, c.width, gBack));
    EXPECT_EQ(gBack, g);
  }
}

TEST(VhciRecords, RefusesWrongSizesAndAddressesThatDoNotFit) {
  // Sizes must match exactly: one byte short fails here, and one byte too many fails below.
  Bytes small(kWorkItemSize - 1);
  WorkItem w;
  EXPECT_FALSE(write(w, small));
  EXPECT_FALSE(read(small, w));
  Registration r;
  EXPECT_FALSE(read(Bytes(kRegistrationSize + 1), r));
  PortStatus p;
  Bytes long8(kPortStatusSize + 1);
  EXPECT_FALSE(write(p, long8));
  Bytes request32(kDataRequestSize32);
  DataRequest d;
  EXPECT_FALSE(write(d, Width::k64, request32));
  EXPECT_FALSE(read(request32, Width::k64, d));
  // The lowest value that needs 33 bits, so it cannot be stored in a 4-byte address field.
  d.buffer = 0x100000000ull;
  EXPECT_FALSE(write(d, Width::k32, request32));
  GiveBack g;
  // The same record is refused in the 32-bit form and accepted in the 64-bit form, so the address
  // alone causes the refusal.
  g.iso_packets = 0x7fff00000000ull;
  Bytes giveBack32(kGiveBackSize32);
  EXPECT_FALSE(write(g, Width::k32, giveBack32));
  Bytes giveBack64(kGiveBackSize64);
  EXPECT_TRUE(write(g, Width::k64, giveBack64));
}

TEST(VhciRecords, IsochronousEntries) {
  std::array<std::uint8_t, kIsoEntrySize> e{};
  write(IsoRequestEntry{0x100, 0x3ff}, e);
  EXPECT_EQ(Bytes(e.begin(), e.end()), Hex("00 01 00 00 ff 03 00 00"));
  EXPECT_EQ(readIsoRequest(e), (IsoRequestEntry{0x100, 0x3ff}));
  // The second field of a result is signed: -18 is written as ee ff ff ff.
  write(IsoResultEntry{12, -18}, e);
  EXPECT_EQ(Bytes(e.begin(), e.end()), Hex("0c 00 00 00 ee ff ff ff"));
  EXPECT_EQ(readIsoResult(e), (IsoResultEntry{12, -18}));
}

}  // namespace
