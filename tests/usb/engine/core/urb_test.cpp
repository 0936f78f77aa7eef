/*
 * Checks how a request record's raw data is seen as a URB in either the 64-bit or the 32-bit
 * layout, and how status codes, speeds and log texts are translated around it. The tests build
 * records by writing little-endian fields at fixed offsets, get a view through getURB and then
 * compare what the accessors read or write with the bytes in the record. The code tables are
 * spelled out as plain numbers, so a changed mapping shows up as a failed case.
 */
#include "usb/engine/core/urb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/usb/engine/core/engine_log_capture.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/log.h"
#include "usb/engine/core/status_codes.h"


namespace {

// Get() also sets the channel to debug, and it runs for each test because each test has its own
// fixture object.
struct EngineLog : ::testing::Test {
  tilo::testing::EngineLogCapture& capture = tilo::testing::EngineLogCapture::Get();
  void SetUp() override { capture.Clear(); }
};

// A record whose data part holds `size` bytes with the URB Length `length`.
WUNP_common recordWithUrb(std::size_t size, std::uint16_t length, bool x64) {
  WUNP_common r;
  r.X64 = x64;
  // A known value, since the error text for a rejected record quotes it.
  r.Irp = 77;
  r.Data = tilo::alloc_buffer_data();
  r.Data.resize(size);
  // With fewer than two bytes there is no room for the length field, so it is left out.
  if (size >= 2) tilo::le::put16(r.Data.data(), 0, length);
  return r;
}

}  // namespace

// The header takes 24 bytes in the 64-bit layout and 16 in the 32-bit one, so the same 23 bytes
// are refused in the first and accepted in the second. The data must also be as long as the URB's
// own Length field: 200 bytes with Length 300 fail in both layouts.
TEST_F(EngineLog, UrbViewFollowsTheRecordsLayoutFlag) {
  const struct {
    std::size_t size;
    std::uint16_t length;
    bool x64;
    bool found;
    const char* logged;  // expected error text when not found
  } cases[] = {
      {23, 23, true, false, "buffer size(23) less than UrbHeader(24) or UrbHeader.Length(23), irp 77"},
      {23, 23, false, true, nullptr},
      {16, 16, false, true, nullptr},
      {15, 15, false, false, "buffer size(15) less than UrbHeader(16)"},
      {24, 24, true, true, nullptr},
      {200, 300, true, false, "buffer size(200) less than UrbHeader(24) or UrbHeader.Length(300)"},
      {200, 300, false, false, "buffer size(200) less than UrbHeader(16) or UrbHeader.Length(300)"},
      {0, 0, true, false, "buffer size(0) less than UrbHeader(0) or UrbHeader.Length(0)"},
  };
  for (const auto& c : cases) {
    WUNP_common r = recordWithUrb(c.size, c.length, c.x64);
    // hasURB has to come before getURB, which logs a refusal and would leave the capture non-empty
    // for the next check.
    EXPECT_EQ(tilo::hasURB(r), c.found) << c.size << "/" << c.length;
    EXPECT_TRUE(capture.Lines().empty()) << "hasURB is quiet";
    const tilo::Urb urb = tilo::getURB(r, "caller");
    EXPECT_EQ(urb.valid(), c.found);
    if (c.found) {
      EXPECT_EQ(urb.isX64(), c.x64);
      // The view never has both layout pointers set, so code must look at isX64 before it uses one
      // of them.
      EXPECT_EQ(urb.x64 != nullptr && urb.x86 != nullptr, false);
      EXPECT_EQ(r.Status, 0);
      EXPECT_TRUE(capture.Lines().empty());
    } else {
      // getURB reports a refusal through the record as well, by setting its Status, while a good
      // record keeps 0.
      EXPECT_EQ(static_cast<std::uint32_t>(r.Status), tilo::kStatusInvalidParameter);
      EXPECT_TRUE(capture.Contains(std::string("1|tilousb|caller: ") + c.logged))
          << c.size << "/" << c.length << " " << ::testing::PrintToString(capture.Lines());
    }
    // The fixture clears only between tests, and the next case expects an empty capture.
    capture.Clear();
  }
}

// The two layouts differ in where the fields lie: pipe handle at 24 or 16, flags at 32 or 20,
// transfer length at 36 or 24. The payload starts right behind the URB, at 128 or 72.
TEST(UrbAccess, TransferFieldsAtTheirLayoutOffsets) {
  for (const bool x64 : {true, false}) {
    const std::size_t urbSize = x64 ? 128 : 72;
    WUNP_common r = recordWithUrb(urbSize + 5, static_cast<std::uint16_t>(urbSize), x64);
    // This pointer and the view both refer to the record's own bytes, so Data must not be resized
    // while they are in use.
    auto* d = r.Data.data();
    tilo::le::put16(d, 2, 9);  // bulk or interrupt transfer
    // Write the handle before the flags. In the 32-bit layout the handle has only four bytes, so
    // the upper half of this eight-byte write lands on the flags at offset 20 and is replaced by
    // the next line.
    tilo::le::put64(d, x64 ? 24 : 16, 0x1122334455667788ull);
    tilo::le::put32(d, x64 ? 32 : 20, tilo::kTransferDirectionIn | tilo::kTransferShortOk);
    tilo::le::put32(d, x64 ? 36 : 24, 5);
    std::memcpy(d + urbSize, "hello", 5);

    tilo::Urb urb = tilo::getURB(r, "t");
    ASSERT_TRUE(urb.valid());
    EXPECT_EQ(urb.Function(), 9);
    EXPECT_EQ(urb.TransferFlags(), 3u);
    // The 32-bit layout yields just the low half of the written value, widened with zeros.
    EXPECT_EQ(urb.PipeHandle(), x64 ? 0x1122334455667788ull : 0x55667788ull);
    EXPECT_EQ(tilo::getTransferBufferLength(urb), 5u);
    EXPECT_TRUE(tilo::hasTransferBufferLength(urb));
    ASSERT_EQ(tilo::getTransferBufferPtr(urb), reinterpret_cast<std::uint8_t*>(d) + urbSize);
    const auto bytes = tilo::getTransferBytes(urb);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello");

    // Setters write through the view into the record, so the change can be read back from the raw
    // bytes.
    tilo::setTransferBufferLength(urb, 3);
    EXPECT_EQ(tilo::le::get32(d, x64 ? 36 : 24), 3u);
    urb.setStatus(tilo::kUsbdStallPid);
    // The status lies in the common header at offset 4, the same place in both layouts.
    EXPECT_EQ(tilo::le::get32(d, 4), tilo::kUsbdStallPid);
  }
  // Fields past the data part read as 0 and are not written.
  WUNP_common r = recordWithUrb(24, 24, true);
  // These 24 bytes hold a valid header but end before the transfer length at offset 36. Reading
  // gives 0, and setting neither grows the data nor writes beyond it.
  tilo::Urb urb = tilo::getURB(r, "t");
  ASSERT_TRUE(urb.valid());
  EXPECT_EQ(tilo::getTransferBufferLength(urb), 0u);
  tilo::setTransferBufferLength(urb, 99);
  EXPECT_EQ(r.Data.size(), 24u);
  EXPECT_TRUE(tilo::getTransferBytes(urb).empty());
  EXPECT_EQ(tilo::getTransferBufferPtr(tilo::Urb{}), nullptr);
}

// The answer depends on the function code and not on the size of the data: the record has just a
// header, with no room for a length field, and still counts for the listed codes. Comparing
// complete lists catches both a missing code and an extra one.
TEST(UrbAccess, FunctionsThatCarryATransferLength) {
  std::vector<int> expected;
  for (int f = 0; f <= 60; ++f) {
    if ((f >= 8 && f <= 12) || (f >= 19 && f <= 21) || (f >= 23 && f <= 28) ||
        (f >= 31 && f <= 33) || (f >= 36 && f <= 42) || f == 50)
      expected.push_back(f);
  }
  std::vector<int> got;
  WUNP_common r = recordWithUrb(24, 24, true);
  for (int f = 0; f <= 60; ++f) {
    tilo::le::put16(r.Data.data(), 2, static_cast<std::uint16_t>(f));
    if (tilo::hasTransferBufferLength(tilo::getURB(r, "t"))) got.push_back(f);
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(tilo::hasTransferBufferLength(tilo::UrbHeader{}));
}

TEST(UrbAccess, IsUrbNeedsInternalControlSubmitUrbAndAUrb) {
  // The function number sits above the two lowest bits of the control code. 0x00220003 and
  // 0x00220000 differ only in those bits and both match, while 0x00220007 has function 1 and does
  // not.
  const struct {
    std::uint8_t major;
    std::uint32_t ioctl;
    std::size_t size;
    bool expected;
  } cases[] = {
      {15, 0x00220003, 24, true},
      {15, 0x00220000, 24, true},
      {15, 0x00220007, 24, false},  // function code 1
      {14, 0x00220003, 24, false},
      {15, 0x00220003, 10, false},  // no URB
  };
  for (const auto& c : cases) {
    WUNP_common r = recordWithUrb(c.size, static_cast<std::uint16_t>(c.size), true);
    r.MajorFunction = c.major;
    tilo::set_ioctrl(r, c.ioctl);
    EXPECT_EQ(tilo::isURB(r), c.expected) << std::hex << c.ioctl << " " << int{c.major};
  }
  WUNP_common r;
  // The record keeps all 64 bits, but IoControlCode() gives only the low 32, so the upper half
  // here must not affect it and must still come back from get_ioctrl.
  tilo::set_ioctrl(r, 0x1234567800220003ull);
  EXPECT_EQ(r.IoControlCode(), 0x00220003u);
  EXPECT_EQ(tilo::get_ioctrl(r), 0x1234567800220003ull);
}

// The USB status goes into the URB and a matching NT status into the record. Codes without a
// mapping of their own, such as 0xC0000004, become the general failure 0xC0000001. The same
// pointer is returned, so calls can be chained.
TEST(UrbAccess, SetUrbStatusWritesBothStatuses) {
  const struct {
    std::uint32_t usbd;
    std::uint32_t nt;
  } cases[] = {
      {0, 0},
      {0xC0000E00, 0xC00000BB},
      {0xC0007000, 0xC000000E},
      {0xC0010000, 0xC0000120},
      {0xC0000004, 0xC0000001},
      {0x80000300, 0xC0000001},
  };
  for (const auto& c : cases) {
    std::shared_ptr<WUNP_in> r(new WUNP_in());
    r->X64 = true;
    r->Data.resize(24);
    tilo::le::put16(r->Data.data(), 0, 24);
    const auto same = tilo::setUrbStatus(r, static_cast<int>(c.usbd));
    EXPECT_EQ(same.get(), r.get());
    EXPECT_EQ(tilo::le::get32(r->Data.data(), 4), c.usbd);
    EXPECT_EQ(static_cast<std::uint32_t>(r->Status), c.nt);
  }
  // Without a URB the record still gets the mapped status.
  std::shared_ptr<WUNP_in> r(new WUNP_in());
  tilo::setUrbStatus(r, static_cast<int>(0xC0010000));
  EXPECT_EQ(static_cast<std::uint32_t>(r->Status), 0xC0000120u);
}

// Codes with the top bit clear count as success, which is why 0x40000000 has that name too. An
// error code that is not in the table gives "<unknown>".
TEST(StatusCodes, UsbdNames) {
  const struct {
    std::uint32_t code;
    const char* name;
  } cases[] = {
      {0, "Success"},
      {0x40000000, "Success"},
      {0xC000000E, "<unknown>"},
      {0x80000001, "<unknown>"},
      {0x80000200, "INVALID_URB_FUNCTION"},
      {0x80000900, "ERROR_SHORT_TRANSFER"},
      {0xC0000001, "CRC"},
      {0xC0000013, "DATA_BUFFER_ERROR"},
      {0xC0000030, "ENDPOINT_HALTED"},
      {0xC0000A00, "BAD_START_FRAME"},
      {0xC0000E00, "NOT_SUPPORTED"},
      {0xC0007000, "DEVICE_GONE"},
      {0xC0008000, "STATUS_NOT_MAPPED"},
      {0xC0010000, "CANCELED"},
      {0xC0050000, "ISO_NOT_ACCESSED_LATE"},
      {0xC0100000, "BAD_DESCRIPTOR"},
      {0xC0100009, "BAD_ENDPOINT_ADDRESS"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(tilo::get_usbd_status(static_cast<int>(c.code)), c.name) << std::hex << c.code;
  }
}

// The error type is looked at before the status: 0xC0000004 gives -11, -63 or -121 for the other
// types and gives -32 only with kErrorStatus. Even status 0 becomes an error there, -22, so this
// must not be used for a URB that succeeded.
TEST(StatusCodes, AttachingSideErrnoForAFailedUrb) {
  const struct {
    std::uint32_t usbd;
    tilo::EErrorType type;
    int expected;
  } cases[] = {
      {0xC0000004, tilo::kErrorIsoBadStartFrame, -11},
      {0xC0000004, tilo::kErrorNoUrb, -63},
      {0xC0000004, tilo::kErrorRemote, -121},
      {0, tilo::kErrorStatus, -22},
      {0x40000000, tilo::kErrorStatus, -115},
      {0x80000600, tilo::kErrorStatus, -2},
      {0x80000900, tilo::kErrorStatus, -121},
      {0xC0000001, tilo::kErrorStatus, -84},
      {0xC0000003, tilo::kErrorStatus, -84},
      {0xC0000002, tilo::kErrorStatus, -71},
      {0xC0000006, tilo::kErrorStatus, -71},
      {0xC0000007, tilo::kErrorStatus, -71},
      {0xC0000004, tilo::kErrorStatus, -32},
      {0xC0000005, tilo::kErrorStatus, -62},
      {0xC000000A, tilo::kErrorStatus, -5},
      {0xC000000B, tilo::kErrorStatus, -5},
      {0xC000000C, tilo::kErrorStatus, -70},
      {0xC000000D, tilo::kErrorStatus, -63},
      {0xC000000F, tilo::kErrorStatus, -114},
      {0xC0000010, tilo::kErrorStatus, -114},
      {0xC0000012, tilo::kErrorStatus, -75},
      {0xC0007000, tilo::kErrorStatus, -19},
      {0xC0010000, tilo::kErrorStatus, -104},
      {0xC0000011, tilo::kErrorStatus, -22},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tilo::mapErrorCode(static_cast<int>(c.usbd), c.type), c.expected)
        << std::hex << c.usbd << " type " << c.type;
  }
}

// The sign of the errno does not matter, as 200 and -200 show. For 32 the completed flag decides
// between 0xC0000004 and 0xC0000030. This is not the inverse of mapErrorCode: 5 becomes
// 0xC0000011, which that function turns into -22.
TEST(StatusCodes, SharingSideUsbdStatusForAnErrno) {
  const struct {
    int error;
    bool completed;
    std::uint32_t expected;
  } cases[] = {
      {0, true, 0},           {1, false, 0x80000300},  {-8, true, 0x80000300},
      {18, true, 0x80000300}, {22, true, 0x80000300},  {27, true, 0x80000300},
      {90, true, 0x80000300}, {2, true, 0xC0010000},   {104, true, 0xC0010000},
      {5, true, 0xC0000011},  {11, true, 0xC0000A00},  {12, true, 0xC0001000},
      {16, true, 0x80000400}, {19, true, 0xC0007000},  {108, true, 0xC0007000},
      {113, true, 0xC0007000}, {28, true, 0x80000700}, {-32, true, 0xC0000004},
      {32, false, 0xC0000030}, {43, true, 0xC0100009}, {62, true, 0xC0000005},
      {63, true, 0xC0000009}, {70, true, 0xC0000008},  {71, true, 0xC0000002},
      {75, true, 0xC0000012}, {84, true, 0xC0000001},  {110, true, 0xC0006000},
      {121, true, 0x80000900}, {200, true, 0x80000800}, {-200, false, 0x80000800},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(usbd_status_from_errno(c.error, c.completed)), c.expected)
        << c.error << " " << c.completed;
  }
}

// Values outside the tables give 0. Several Linux speeds share a Windows one, so a round trip can
// change the value: 6 becomes 3, which goes back to 5.
TEST(StatusCodes, Speeds) {
  const int win2linux[] = {1, 2, 3, 5, 0, 0};  // for 0..5
  for (int s = 0; s < 6; ++s) EXPECT_EQ(tilo::speed_win2linux(s), win2linux[s]) << s;
  EXPECT_EQ(tilo::speed_win2linux(-1), 0);
  const int linux2win[] = {0, 0, 1, 2, 2, 3, 3, 0};  // for 0..7
  for (int s = 0; s < 8; ++s) EXPECT_EQ(tilo::speed_linux2win(s), linux2win[s]) << s;
}

TEST(UrbText, Formatters) {
  usb_ctrlrequest setup{};
  setup.bRequestType = 0x80;
  setup.bRequest = 6;
  setup.wValue = 0x0200;
  setup.wIndex = 0;
  setup.wLength = 255;
  EXPECT_EQ(tilo::toString(setup),
            "{bRequestType 0x80, bRequest 0x6, wValue 0x200, wIndex 0, wLength 255}");

  // The second argument says whether the direction is printed. Without it the direction bit is
  // ignored, so 15 shows only its other three flags, and 0 gives an empty list instead of OUT.
  EXPECT_EQ(tilo::formatTransferFlags(3, true), "[ IN SHORT_OK ]");
  EXPECT_EQ(tilo::formatTransferFlags(0, true), "[ OUT ]");
  EXPECT_EQ(tilo::formatTransferFlags(0, false), "[ ]");
  EXPECT_EQ(tilo::formatTransferFlags(15, false), "[ DEF_PIPE ISO_ASAP SHORT_OK ]");

  // An unknown function code yields a message text rather than null, so the result can be printed
  // without a check.
  EXPECT_STREQ(tilo::control_feature_request_function_str(17), "CLEAR_FEATURE_TO_INTERFACE ");
  EXPECT_STREQ(tilo::control_feature_request_function_str(35), "SET_FEATURE_TO_OTHER");
  EXPECT_STREQ(tilo::control_feature_request_function_str(19),
               "control_feature_request_function_str: invalid function");
  EXPECT_STREQ(tilo::pipe_request_function_str(30), "SYNC_RESET_PIPE_AND_CLEAR_STALL");
  EXPECT_STREQ(tilo::pipe_request_function_str(3), "pipe_request_function_str: invalid function");
}

TEST_F(EngineLog, IsocTrafficReductionLine) {
  // Nothing is logged when the second size is zero, equal to the first or larger than it, as there
  // is no reduction to report. These calls come first so that the capture can be checked as still
  // empty.
  tilo::logIsocTrafficReduction(1000, 0, true);
  tilo::logIsocTrafficReduction(100, 100, false);
  tilo::logIsocTrafficReduction(100, 200, false);
  EXPECT_TRUE(capture.Lines().empty());
  // From 4 MB down to 1 MB saves 3 MB, which is 75.0% of the first size; one MB here is 1048576
  // bytes.
  tilo::logIsocTrafficReduction(4 * 1048576ull, 1048576ull, true);
  EXPECT_TRUE(capture.Contains(
      "4|tilousb|[C] Isoch IN data traffic reduction is 3.00MB or 75.0% of 4.00MB"));
}
