/*
 * Sends plug-and-play request records to a launched server and checks the status, data bytes and,
 * in places, the information field of the replies. Most tests build a record with pnp() or a
 * helper below, pass it through ServerLink::exchange() and compare the reply byte by byte. The
 * facts given to the link decide the expected text, so changing sampleFacts() changes the strings
 * expected here. Request fields and buffers are often filled with junk first, so that anything the
 * server leaves alone shows up in the comparison. The compatible-ID and GUID text tests call their
 * functions directly, with no link.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "tests/usb/engine/server/server_test_support.h"
#include "usb/engine/server/pnp.h"

using namespace tilo;
using namespace tilo::testing;
using namespace std::string_literals;

namespace {

constexpr std::uint32_t kNotSupported = 0xC00000BB;
constexpr std::uint32_t kInvalidParameter = 0xC000000D;
constexpr std::uint32_t kUnsuccessful = 0xC0000001;
constexpr std::uint32_t kNoSuchDevice = 0xC000000E;

// Unsigned, so that codes with the top bit set, such as 0xC00000BB, compare directly with the
// constants above.
std::uint32_t status(const std::shared_ptr<WUNP_in>& reply) {
  return static_cast<std::uint32_t>(reply->Status);
}

// The two data bytes, the pending status 0x103 and the information value 99 are junk that a
// correct answer must replace.
WUNP_common queryId(std::uint32_t type, std::uint32_t irp) {
  WUNP_common r = pnp(0x13, irp, {0xAA, 0xBB});
  r.Parameters[0] = type;
  r.Status = 0x103;
  r.setInformation(99);
  return r;
}

WUNP_common queryInterface(const WinGuid& guid, unsigned size, unsigned version, bool x64,
                           std::uint32_t irp) {
  WUNP_common r = pnp(0x08, irp, {guid.begin(), guid.end()});
  r.X64 = x64;
  // Size sits in the low 16 bits and version in the high 16: size 72 with version 1 gives
  // 0x00010048.
  r.Parameters[2] = size | (version << 16);
  return r;
}

// A DEVICE_CAPABILITIES as the Windows PnP manager hands it down.
std::vector<std::uint8_t> capabilities(std::uint32_t flags, std::uint32_t uiNumber = 0xFFFFFFFF) {
  std::vector<std::uint8_t> caps(64, 0);
  le::put16(caps.data(), 0, 64);
  le::put16(caps.data(), 2, 1);
  le::put32(caps.data(), 4, flags);
  le::put32(caps.data(), 8, 0xFFFFFFFF);
  le::put32(caps.data(), 12, uiNumber);
  // Marks the seven device states and the two wake fields, bytes 16 to 51, so that any the server
  // fails to write reads 0x77777777.
  for (std::size_t i = 16; i < 52; ++i) caps[i] = 0x77;
  le::put32(caps.data(), 52, 11);
  le::put32(caps.data(), 56, 22);
  le::put32(caps.data(), 60, 33);
  return caps;
}

// sampleFacts() makes a new object on each call, so these changes stay within one test.
std::shared_ptr<PnPInfo> factsWith(std::string serial, bool mtp = false, bool composite = false) {
  auto info = sampleFacts();
  info->serial = std::move(serial);
  info->mtp = mtp;
  info->composite = composite;
  return info;
}

}  // namespace

TEST(ServerPnp, IdentifiersFromTheDeviceFacts) {
  ServerLink link;
  struct Case {
    std::uint32_t type;
    std::string text;
  };
  // The s suffix keeps the embedded NULs, which a plain C string would cut off. Types 1 and 2 are
  // lists: each ID ends in one NUL and one more NUL closes the list.
  const Case cases[] = {
      {0, "USB\\Vid_046d&Pid_0001\0"s},
      {1, "USB\\Vid_046d&Pid_0001&Rev_1203\0USB\\Vid_046d&Pid_0001\0\0"s},
      {2, "USB\\Class_ff&SubClass_01&Prot_02\0USB\\Class_ff&SubClass_01\0"
                      "USB\\Class_ff\0\0"s},
      {3, "SN0042\0"s},
      {4, "SN0042\0"s},
      {5, "\0"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto reply = link.exchange(queryId(c.type, 100 + c.type));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), 0u);
    EXPECT_EQ(reply->information(), 0u) << "the record is cleared first";
    EXPECT_EQ(bytesOf(*reply), utf16(c.text));
  }
  // 21 characters and a NUL make 22 UTF-16 units, hence 44 bytes.
  EXPECT_EQ(link.exchange(queryId(0, 1))->Data.size(), 44u);
}

TEST(ServerPnp, CompatibleIdsByMtpAndComposite) {
  struct Case {
    bool mtp, composite;
    std::string ids;
  };
  // One NUL per ID and no closing NUL for the list; the type 2 reply in the test above carries
  // that extra one.
  const std::string byClass =
      "USB\\Class_ff&SubClass_01&Prot_02\0USB\\Class_ff&SubClass_01\0USB\\Class_ff\0"s;
  // A composite device gets zeroed class codes in place of the ff/01/02 from the facts, plus a
  // final COMPOSITE entry.
  const std::string byComposite =
      "USB\\DevClass_00&SubClass_00&Prot_00\0USB\\DevClass_00&SubClass_00\0USB\\DevClass_00\0"
      "USB\\COMPOSITE\0"s;
  const std::string mtp = "USB\\MS_COMP_MTP\0"s;
  // The two flags act independently: mtp puts one ID in front, composite chooses which list
  // follows it.
  for (const Case& c : {Case{false, false, byClass}, Case{true, false, mtp + byClass},
                        Case{false, true, byComposite}, Case{true, true, mtp + byComposite}}) {
    EXPECT_EQ(make_compatible_ids(*factsWith("", c.mtp, c.composite)), c.ids)
        << "mtp " << c.mtp << " composite " << c.composite;
  }
}

TEST(ServerPnp, InstanceIdNeedsAPrintableSerial) {
  struct Case {
    std::string serial, id;
  };
  // The rows pin the accepted range: 0x21 ('!') and 0x7F pass, while space, comma and 0x80 do not.
  // One bad character drops the whole serial, so "AB 12" becomes "1", as does an empty serial.
  const Case cases[] = {
      {"AB12cd", "AB12cd"}, {"~!x", "~!x"},  {"AB 12", "1"}, {"AB,12", "1"},
      {"AB\x80", "1"},      {"", "1"},       {"\x7F", "\x7F"},
  };
  for (const Case& c : cases) {
    // Each row needs its own link, because the facts are set before the server is launched.
    ServerLink link(factsWith(c.serial));
    const auto reply = link.exchange(queryId(3, 7));
    ASSERT_TRUE(reply);
    EXPECT_EQ(bytesOf(*reply), utf16(c.id + std::string(1, '\0'))) << "serial '" << c.serial << "'";
  }
}

TEST(ServerPnp, QueryInterfaceAcceptsTheTwoBusInterfaces) {
  ServerLink link;
  struct Case {
    const char* what;
    WinGuid guid;
    unsigned size, version;
    bool x64;
    std::uint32_t ntstatus;
  };
  const WinGuid other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The size has to fit both the version and the caller's pointer width: 64 bytes is refused for
  // version 3 on x64, and the x64 size 72 is refused for an x86 caller of USBCAMD.
  const Case cases[] = {
      {"USBDI v3 x64", kUsbdiInterfaceGuid, 96, 3, true, 0},
      {"USBDI v3 x64, size of v0", kUsbdiInterfaceGuid, 64, 3, true, kNotSupported},
      {"USBDI v1 x64 (the attaching side's ask)", kUsbdiInterfaceGuid, 72, 1, true, 0},
      {"USBDI v0 x86", kUsbdiInterfaceGuid, 32, 0, false, 0},
      {"USBDI v2 x86", kUsbdiInterfaceGuid, 40, 2, false, 0},
      {"USBDI v4", kUsbdiInterfaceGuid, 96, 4, true, kNotSupported},
      {"USBCAMD 0x200 x64", kUsbcamdInterfaceGuid, 72, 0x200, true, 0},
      {"USBCAMD 0x200 x86", kUsbcamdInterfaceGuid, 36, 0x200, false, 0},
      {"USBCAMD 0x200 x86 with the x64 size", kUsbcamdInterfaceGuid, 72, 0x200, false,
       kNotSupported},
      {"USBCAMD 0x100", kUsbcamdInterfaceGuid, 72, 0x100, true, kNotSupported},
      {"another GUID", other, 40, 0, true, kNotSupported},
      {"size 1", kUsbdiInterfaceGuid, 1, 0, true, kNotSupported},
      {"size 0", kUsbdiInterfaceGuid, 0, 0, true, kNotSupported},
  };
  std::uint32_t irp = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reply = link.exchange(queryInterface(c.guid, c.size, c.version, c.x64, ++irp));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), c.ntstatus);
    const auto data = bytesOf(*reply);
    ASSERT_EQ(data.size(), c.size);
    const bool accepted = c.ntstatus == 0;
    // The reply has the requested size even when refused. The first row expects 96 bytes: 60 00 03
    // 00, eight context bytes, then 84 bytes of 0xFF. A refusal has zeros after size and version,
    // and with size 1 neither field fits, which leaves a single zero byte.
    std::vector<std::uint8_t> expected(c.size, accepted ? 0xFF : 0x00);
    if (c.size >= 2) le::put16(expected.data(), 0, static_cast<std::uint16_t>(c.size));
    if (c.size >= 4) le::put16(expected.data(), 2, static_cast<std::uint16_t>(c.version));
    const std::size_t contextSize = c.x64 ? 8 : 4;
    // The context value is not predictable here, so it is only checked against the 0xFF fill and
    // then copied into the expected bytes; the full comparison below still covers everything
    // around it.
    if (accepted) {
      const std::vector<std::uint8_t> context(data.begin() + 4, data.begin() + 4 + contextSize);
      EXPECT_NE(context, std::vector<std::uint8_t>(contextSize, 0xFF)) << "a context is written";
      std::copy(context.begin(), context.end(), expected.begin() + 4);
    }
    EXPECT_EQ(data, expected);
  }

  // Not a GUID: refused, data as received.
  WUNP_common shortGuid = queryInterface(kUsbdiInterfaceGuid, 96, 3, true, 300);
  // One byte short of the 16 that a GUID takes.
  shortGuid.Data.resize(15);
  const auto sent = bytesOf(shortGuid);
  const auto reply = link.exchange(shortGuid);
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), kInvalidParameter);
  EXPECT_EQ(bytesOf(*reply), sent);
}

TEST(ServerPnp, QueryInterfaceContextNamesTheServerNotItsAddress) {
  ServerLink a, b;
  const auto ra = a.exchange(queryInterface(kUsbdiInterfaceGuid, 96, 3, true, 1));
  const auto rb = b.exchange(queryInterface(kUsbdiInterfaceGuid, 96, 3, true, 1));
  ASSERT_TRUE(ra && rb);
  // The context follows the 2-byte size and 2-byte version, and is 8 bytes wide for an x64 caller.
  const std::uint64_t ca = le::get64(ra->Data.data(), 4);
  const std::uint64_t cb = le::get64(rb->Data.data(), 4);
  EXPECT_NE(ca, cb);
  // A context equal to this pointer would send a process address to the other side.
  EXPECT_NE(ca, reinterpret_cast<std::uintptr_t>(&a.server()));
}

TEST(ServerPnp, CapabilitiesFilledInPlace) {
  ServerLink withSerial;
  // DeviceD1 and LockSupported are set by the caller and must survive; the answer ORs its own bits
  // in, giving 0x255.
  auto reply = withSerial.exchange(pnp(0x09, 1, capabilities(0x1 | 0x4)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0u);
  const auto* c = reinterpret_cast<const std::uint8_t*>(reply->Data.data());
  ASSERT_EQ(reply->Data.size(), 64u);
  EXPECT_EQ(le::get32(c, 4), 0x1u | 0x4u | 0x10u | 0x40u | 0x200u)
      << "Removable, UniqueID, SurpriseRemovalOK added, DeviceD1 and LockSupported kept";
  EXPECT_EQ(le::get32(c, 8), 1u);
  EXPECT_EQ(le::get32(c, 12), 0u);
  // Indexed by system power state: unspecified stays 0, working maps to D0 (1), and the sleeping,
  // hibernate and shutdown states map to D3 (4).
  const std::uint32_t states[7] = {0, 1, 4, 4, 4, 4, 4};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(le::get32(c, 16 + 4 * i), states[i]) << "state " << i;
  EXPECT_EQ(le::get32(c, 44), 2u);
  EXPECT_EQ(le::get32(c, 48), 1u);
  // The three latencies are the caller's own values and must come back untouched.
  EXPECT_EQ(le::get32(c, 52), 11u);
  EXPECT_EQ(le::get32(c, 56), 22u);
  EXPECT_EQ(le::get32(c, 60), 33u);

  ServerLink noSerial(factsWith(""));
  // Sends UniqueID already set, so the check proves that the bit is removed without a serial, not
  // merely left unset.
  reply = noSerial.exchange(pnp(0x09, 2, capabilities(0x40)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(le::get32(reply->Data.data(), 4), 0x10u | 0x200u) << "UniqueID cleared";

  struct Refusal {
    const char* what;
    std::vector<std::uint8_t> data;
  };
  // Each refusal differs from an accepted request in one respect, except the empty one, and must
  // return its data unchanged.
  auto wrongVersion = capabilities(0);
  le::put16(wrongVersion.data(), 2, 2);
  auto longer = capabilities(0);
  longer.push_back(0);
  for (const Refusal& r : {Refusal{"UINumber 0", capabilities(0, 0)},
                           Refusal{"Version 2", wrongVersion}, Refusal{"65 bytes", longer},
                           Refusal{"empty", {}}}) {
    SCOPED_TRACE(r.what);
    reply = withSerial.exchange(pnp(0x09, 3, r.data));
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), kUnsuccessful);
    EXPECT_EQ(bytesOf(*reply), r.data);
  }
}

TEST(ServerPnp, DeviceTextIsTheProductName) {
  ServerLink link;
  // Both text types give the same product name, and the three junk bytes and the information value
  // 5 must be gone.
  for (std::uint32_t type : {0u, 1u}) {
    WUNP_common r = pnp(0x0C, 10 + type, {1, 2, 3});
    r.Parameters[0] = type;
    r.Parameters[2] = 0x409;
    r.setInformation(5);
    const auto reply = link.exchange(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), 0u);
    EXPECT_EQ(reply->information(), 0u);
    EXPECT_EQ(bytesOf(*reply), utf16("Test Gadget\0"s));
  }
  WUNP_common other = pnp(0x0C, 12, {1, 2, 3});
  // Type 2 has no text, so the preset status 0x103 must come back instead of an error.
  other.Parameters[0] = 2;
  other.Status = 0x103;
  const auto reply = link.exchange(other);
  ASSERT_TRUE(reply);
  EXPECT_EQ(status(reply), 0x103u) << "no text: the record goes back as it came";
  EXPECT_EQ(bytesOf(*reply), (std::vector<std::uint8_t>{1, 2, 3}));
}

// After a failed reopen the facts are gone: the rows that need them say the
// device is gone instead of describing an empty one.
TEST(ServerPnp, MissingFactsAnswerNoSuchDevice) {
  ServerLink link(nullptr);
  WUNP_common text = pnp(0x0C, 1);
  // The capabilities request is well formed, so its status can only come from the missing facts
  // and not from the refusal of bad input.
  const WUNP_common cases[] = {pnp(0x09, 1, capabilities(0)), text, queryId(0, 3), queryId(1, 4)};
  for (const WUNP_common& r : cases) {
    const auto reply = link.exchange(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), kNoSuchDevice) << "irp " << r.Irp;
  }
}

TEST(ServerPnp, FixedAnswers) {
  ServerLink link;
  struct Case {
    std::uint8_t minor;
    std::uint32_t ntstatus;  // 0x103: as received
  };
  const Case cases[] = {
      {0x01, 0},          {0x04, kNotSupported}, {0x05, kUnsuccessful}, {0x06, kNotSupported},
      {0x0A, kNotSupported}, {0x0B, kNotSupported}, {0x0D, kNotSupported}, {0x0F, kNotSupported},
      {0x10, kNotSupported}, {0x11, 0x103},      {0x12, 0x103},         {0x16, kNotSupported},
      {0x17, 0},          {0x18, kNotSupported}, {0x19, 0},
  };
  for (const Case& c : cases) {
    // The preset status separates rows that set a status from rows that pass the record back, and
    // the data must stay 9, 8, 7 in both cases.
    WUNP_common r = pnp(c.minor, 400 + c.minor, {9, 8, 7});
    r.Status = 0x103;
    r.Parameters[0] = 1;  // Lock for SET_LOCK
    const auto reply = link.exchange(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), c.ntstatus) << "minor " << int(c.minor);
    EXPECT_EQ(bytesOf(*reply), (std::vector<std::uint8_t>{9, 8, 7})) << "minor " << int(c.minor);
  }

  // Success with no data: the four bytes sent must be dropped.
  for (std::uint32_t relation : {0u, 4u, 6u, 7u}) {
    WUNP_common r = pnp(0x07, 500 + relation, {1, 2, 3, 4});
    r.Parameters[0] = relation;
    const auto reply = link.exchange(r);
    ASSERT_TRUE(reply);
    EXPECT_EQ(status(reply), 0u);
    EXPECT_TRUE(reply->Data.empty()) << "relation " << relation;
  }

  const auto bus = link.exchange(pnp(0x15, 600, {1}));
  ASSERT_TRUE(bus);
  EXPECT_EQ(status(bus), 0u);
  std::vector<std::uint8_t> expected(kBusTypeUsbGuid.begin(), kBusTypeUsbGuid.end());
  // After the 16 GUID bytes come two little-endian 32-bit values, the legacy bus type 15 (PNPBus)
  // and bus number 0, 24 bytes in total.
  expected.insert(expected.end(), {15, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bytesOf(*bus), expected);
}

TEST(ServerPnp, GuidText) {
  // Each of the last eight bytes gets its own hyphen, unlike the usual registry form, which groups
  // them as four and twelve digits.
  EXPECT_EQ(formatGuid(kUsbdiInterfaceGuid.data()), "b1a96a13-3de0-4574-9b-01-c0-8f-ea-b3-18-d6");
}
