// The completion side of the pending table, driven with URBs as the reaper
// hands them back, and the preparation of URBs inside their records.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tests/usb/engine/usbfs/usbfs_test_support.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/server/pending_table.h"
#include "usb/engine/server/pending_urbs.h"

namespace corvane::testing::usb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Record = std::shared_ptr<WUNP_in>;

constexpr std::uint16_t kBulkOrInterrupt = 9;
constexpr std::uint16_t kIsoch = 10;

Record makeRecord(std::uint32_t irp, const Bytes& data) {
  auto r = std::make_shared<WUNP_in>();
  r->Irp = irp;
  r->MajorFunction = WUNP_common::kMajorInternalDeviceControl;
  r->setIoControlCode(0x220003);
  // The fixed offsets in this file assume the 64-bit layout: status at 4, transfer length at 36.
  r->X64 = true;
  r->Data.assign(data.data(), data.size());
  return r;
}

Bytes bulkUrb(std::uint32_t flags, std::uint32_t length, const Bytes& out = {}) {
  Bytes urb(128 + out.size(), 0);
  // The header length covers the URB alone; outgoing bytes start at 128 and are not part of it.
  tilo::le::put16(urb.data(), 0, 128);
  tilo::le::put16(urb.data(), 2, kBulkOrInterrupt);
  tilo::le::put32(urb.data(), 32, flags);
  tilo::le::put32(urb.data(), 36, length);
  for (std::size_t i = 0; i < out.size(); ++i) urb[128 + i] = out[i];
  return urb;
}

// Isochronous URB with packets at the given offsets, Length 0 each.
Bytes isochUrb(std::uint32_t length, const std::vector<std::uint32_t>& offsets) {
  // 140 fixed bytes and then 12 for each packet, holding offset, length and status: three packets
  // make 176.
  const std::size_t size = 140 + 12 * offsets.size();
  Bytes urb(size, 0);
  tilo::le::put16(urb.data(), 0, static_cast<std::uint16_t>(size));
  tilo::le::put16(urb.data(), 2, kIsoch);
  tilo::le::put32(urb.data(), 32, 1);
  tilo::le::put32(urb.data(), 36, length);
  tilo::le::put32(urb.data(), 132, static_cast<std::uint32_t>(offsets.size()));
  for (std::size_t i = 0; i < offsets.size(); ++i) tilo::le::put32(urb.data(), 140 + 12 * i, offsets[i]);
  return urb;
}

// Drives the pending table without a server or a device: a test fills in a URB by hand as the
// kernel would and passes it to complete. The two callbacks take the place of the server, one
// collecting the answers in `sent` and the other counting in isoOut.
class PendingUrbsTest : public ::testing::Test {
 protected:
  PendingUrbsTest()
      : log(EngineLog::Get()),
        pending(proxy, {[this](const Record& r) { sent.push_back(r); }, [this] { ++isoOut; }}) {
    Core::Logging::SetLevel(Core::Logging::kDebug, Log::kChannel);
    // The log is shared between tests, so lines from an earlier one have to go before a test
    // searches it.
    log.Clear();
  }

  // Prepares a URB in the record and enters it as if it had been submitted.
  usbdevfs_urb* enter(const Record& r, std::uint32_t length, bool outgoing, std::uint32_t packets,
                      std::uint8_t type, std::uint8_t endpoint, unsigned flags = 0) {
    tilo::Urb view = tilo::getURB(*r, "test");
    usbdevfs_urb* urb = tilo::PendingUrbs::prepare(*r, view, length, outgoing, packets, nullptr);
    EXPECT_NE(urb, nullptr);
    urb->type = type;
    urb->endpoint = endpoint;
    urb->flags = flags;
    // complete receives nothing but the URB and finds the record through the IRP number stored
    // here, so it has to match the number in the table.
    urb->usercontext = reinterpret_cast<void*>(static_cast<std::uintptr_t>(r->Irp));
    // Must come before complete; a URB whose IRP is not in the table produces no answer.
    EXPECT_EQ(pending.table().add(r), 0);
    return urb;
  }

  Bytes data(const Record& r) { return Bytes(r->Data.bytes().begin(), r->Data.bytes().end()); }

  EngineLog& log;
  // Passed to `pending` on construction, so it has to be declared before it.
  tilo::USBDeviceProxy proxy;
  tilo::PendingUrbs pending;
  std::vector<Record> sent;
  int isoOut = 0;
};

TEST_F(PendingUrbsTest, IsochronousInPacketsArePackedBackToBack) {
  auto r = makeRecord(7, isochUrb(576, {0, 192, 384}));
  usbdevfs_urb* urb = enter(r, 576, false, 3, USBDEVFS_URB_TYPE_ISO, 0x82);
  for (int i = 0; i < 3; ++i) urb->iso_frame_desc[i].length = 192;
  auto* buffer = static_cast<std::uint8_t*>(urb->buffer);
  // Packet 0 gets 100 bytes at offset 0 and packet 2 gets 50 at offset 384, leaving a gap in the
  // kernel's buffer that the answer must not contain.
  std::memset(buffer, 0xa0, 100);
  std::memset(buffer + 384, 0xc0, 50);
  urb->iso_frame_desc[0].actual_length = 100;
  urb->iso_frame_desc[2].actual_length = 50;
  // The kernel's field is unsigned but carries a negative errno, hence the cast.
  urb->iso_frame_desc[1].status = static_cast<unsigned>(-EPROTO);
  urb->error_count = 1;
  urb->start_frame = 77;
  urb->actual_length = 150;
  pending.complete(urb);

  ASSERT_EQ(sent.size(), 1u);
  const Bytes d = data(sent[0]);
  // 176 bytes of URB and the 100 + 50 bytes received.
  ASSERT_EQ(d.size(), 176u + 150u);
  // One failed packet out of three does not fail the URB; the error shows only in the count at 136
  // and in that packet's own status.
  EXPECT_EQ(tilo::le::get32(d.data(), 4), 0u);
  EXPECT_EQ(tilo::le::get32(d.data(), 36), 150u);
  EXPECT_EQ(tilo::le::get32(d.data(), 128), 77u);
  EXPECT_EQ(tilo::le::get32(d.data(), 136), 1u);
  const std::uint32_t lengths[] = {100, 0, 50};
  const std::uint32_t offsets[] = {0, 192, 384};
  for (int i = 0; i < 3; ++i) {
    // The offsets stay as requested although the data was packed, so the receiver works out
    // positions from the lengths.
    EXPECT_EQ(tilo::le::get32(d.data(), 140 + 12 * i), offsets[i]);
    EXPECT_EQ(tilo::le::get32(d.data(), 144 + 12 * i), lengths[i]);
  }
  // Status of packet 1: 140 + 12 for its entry, and 8 more for the field.
  EXPECT_EQ(tilo::le::get32(d.data(), 160), tilo::kUsbdBtstuff);
  EXPECT_EQ(Bytes(d.begin() + 176, d.begin() + 276), Bytes(100, 0xa0));
  EXPECT_EQ(Bytes(d.begin() + 276, d.end()), Bytes(50, 0xc0));
  // Received counts the 576 bytes asked for, sent only the 150 that travel back.
  EXPECT_EQ(pending.isochBytesReceived(), 576u);
  EXPECT_EQ(pending.isochBytesSent(), 150u);
  EXPECT_EQ(isoOut, 0);
}

TEST_F(PendingUrbsTest, IsochronousUrbWhoseEveryPacketFailed) {
  auto r = makeRecord(8, isochUrb(384, {0, 192}));
  usbdevfs_urb* urb = enter(r, 384, true, 2, USBDEVFS_URB_TYPE_ISO, 0x02);
  for (int i = 0; i < 2; ++i) {
    urb->iso_frame_desc[i].length = 192;
    urb->iso_frame_desc[i].status = static_cast<unsigned>(-EXDEV);
  }
  urb->error_count = 2;
  pending.complete(urb);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes d = data(sent[0]);
  // With errors in both packets, error_count equals the packet count and the URB as a whole fails.
  EXPECT_EQ(tilo::le::get32(d.data(), 4), tilo::kUsbdIsochRequestFailed);
  EXPECT_EQ(tilo::le::get32(d.data(), 148), tilo::kUsbdInvalidParameter);
  EXPECT_EQ(d.size(), 164u);  // OUT data does not travel back
  // The second callback runs for an OUT transfer; the IN test above leaves the counter at zero.
  EXPECT_EQ(isoOut, 1);
}

TEST_F(PendingUrbsTest, ShortTransferRules) {
  struct Case {
    const char* what;
    std::uint8_t type;
    std::uint8_t endpoint;
    unsigned flags;
    int actual;
    // As the kernel reports it: zero or a negative errno.
    int status;
    std::uint32_t urbStatus;
    std::size_t data;
  };
  // The first two rows differ only in the SHORT_NOT_OK flag: 100 of 512 bytes is an error with it
  // and a success without it, and the data is returned both times. The interrupt row has no flag,
  // so even the kernel's own short status becomes success.
  const std::vector<Case> cases = {
      {"short bulk IN not allowed", USBDEVFS_URB_TYPE_BULK, 0x81, USBDEVFS_URB_SHORT_NOT_OK, 100, 0,
       tilo::kUsbdErrorShortTransfer, 100},
      {"short bulk IN allowed", USBDEVFS_URB_TYPE_BULK, 0x81, 0, 100, 0, 0, 100},
      {"kernel short report on interrupt IN", USBDEVFS_URB_TYPE_INTERRUPT, 0x83, 0, 8, -EREMOTEIO,
       0, 8},
      {"stalled bulk OUT", USBDEVFS_URB_TYPE_BULK, 0x01, 0, 0, -EPIPE, tilo::kUsbdStallPid, 0},
      {"cancelled bulk IN", USBDEVFS_URB_TYPE_BULK, 0x81, 0, 0, -ENOENT, tilo::kUsbdCanceled, 0},
  };
  std::uint32_t irp = 30;
  for (const auto& c : cases) {
    // Emptied for each case, so that the size check below refers to this completion only.
    sent.clear();
    auto r = makeRecord(irp++, bulkUrb(0, 512));
    usbdevfs_urb* urb = enter(r, 512, false, 0, c.type, c.endpoint, c.flags);
    urb->actual_length = c.actual;
    urb->status = c.status;
    pending.complete(urb);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const Bytes d = data(sent[0]);
    EXPECT_EQ(tilo::le::get32(d.data(), 4), c.urbStatus) << c.what;
    EXPECT_EQ(tilo::le::get32(d.data(), 36), static_cast<std::uint32_t>(c.actual)) << c.what;
    // Only the bytes that arrived follow the 128-byte URB, not the 512 requested.
    EXPECT_EQ(d.size(), 128 + c.data) << c.what;
  }
}

TEST_F(PendingUrbsTest, ControlInDataMovesToTheStartAndOutDataBehindTheSetup) {
  Bytes out(16);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  auto r = makeRecord(40, bulkUrb(0, 16, out));
  tilo::Urb view = tilo::getURB(*r, "test");
  usb_ctrlrequest* setup = nullptr;
  usbdevfs_urb* urb = tilo::PendingUrbs::prepare(*r, view, 16, true, 0, &setup);
  ASSERT_NE(urb, nullptr);
  // Eight bytes of setup packet and 16 of data.
  EXPECT_EQ(urb->buffer_length, 24);
  ASSERT_EQ(static_cast<void*>(setup), urb->buffer);
  const auto* buffer = static_cast<const std::uint8_t*>(urb->buffer);
  // The setup part must come back zeroed and not hold the first data bytes, which have moved up
  // behind it.
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0));
  EXPECT_EQ(Bytes(buffer + 8, buffer + 24), out);

  auto in = makeRecord(41, bulkUrb(0, 64));
  tilo::Urb inView = tilo::getURB(*in, "test");
  usbdevfs_urb* inUrb = tilo::PendingUrbs::prepare(*in, inView, 64, false, 0, &setup);
  setup->bRequestType = USB_DIR_IN | USB_TYPE_VENDOR;
  setup->wLength = 64;
  inUrb->type = USBDEVFS_URB_TYPE_CONTROL;
  inUrb->endpoint = 0x80;
  inUrb->usercontext = reinterpret_cast<void*>(std::uintptr_t{41});
  // For a control transfer the kernel puts received data behind the setup packet, at offset 8.
  std::memset(static_cast<std::uint8_t*>(inUrb->buffer) + 8, 0x5a, 18);
  inUrb->actual_length = 18;
  inUrb->status = -EREMOTEIO;  // control URBs keep the short status
  // Entered by hand, because enter() does not ask prepare for a setup packet.
  ASSERT_EQ(pending.table().add(in), 0);
  pending.complete(inUrb);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes d = data(sent[0]);
  EXPECT_EQ(tilo::le::get32(d.data(), 4), tilo::kUsbdErrorShortTransfer);
  EXPECT_EQ(tilo::le::get32(d.data(), 36), 18u);
  // The data directly follows the URB, 128 + 18 = 146 bytes in all; the setup packet is not sent
  // back.
  EXPECT_EQ(Bytes(d.begin() + 128, d.end()), Bytes(18, 0x5a));
}

TEST_F(PendingUrbsTest, CompletionOfAnUnknownIrpSendsNothing) {
  usbdevfs_urb urb{};
  urb.type = USBDEVFS_URB_TYPE_BULK;
  // No record with this number was added to the table.
  urb.usercontext = reinterpret_cast<void*>(std::uintptr_t{99});
  pending.complete(&urb);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(log.Contains("[S] Pending WUNP not found: irp 99"));

  // A URB type the back end never submits is dropped.
  auto r = makeRecord(5, bulkUrb(0, 8));
  // The usbdevfs types run from 0 to 3, so 7 matches none of them. The record is in the table this
  // time, so it is the type alone that stops the answer.
  usbdevfs_urb* odd = enter(r, 8, false, 0, 7, 0x81);
  pending.complete(odd);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(log.Contains("wrong usbdevfs_urb.type 7, irp 5"));
}

TEST(PendingTableText, ListsAtMostElevenIrpNumbers) {
  // Covers the empty table, a single entry and both sides of the limit of eleven.
  for (const std::uint32_t count : {0u, 1u, 11u, 12u}) {
    tilo::PendingTable table;
    for (std::uint32_t irp = 1; irp <= count; ++irp) {
      auto r = std::make_shared<WUNP_in>();
      r->Irp = irp;
      ASSERT_EQ(table.add(r), 0);
    }
    const std::string text = table.unhandledText();
    if (count == 0) {
      EXPECT_TRUE(text.empty());
      continue;
    }
    const std::string head = std::to_string(count) + " irp(s) not handled: ";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // Numbers are separated by commas, so there is one more number than commas.
    const std::size_t numbers = static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1;
    EXPECT_EQ(numbers, std::min(count, 11u)) << text;
    // The dots appear from eleven entries on, not only once a number has been left out.
    EXPECT_EQ(text.size() >= 4 && text.substr(text.size() - 4) == " ...", count >= 11) << text;
  }
  tilo::PendingTable table;
  auto r = std::make_shared<WUNP_in>();
  r->Irp = 3;
  EXPECT_EQ(table.add(r), 0);
  // A number already in the table is refused, and the first entry stays, as the next line shows.
  EXPECT_EQ(table.add(r), EEXIST);
  EXPECT_EQ(table.take(3), r);
  // take removes the entry, so only the first caller gets the record; this is what lets a cancel
  // and a completion race and still give one answer.
  EXPECT_EQ(table.take(3), nullptr);
}

}  // namespace
}  // namespace corvane::testing::usb
