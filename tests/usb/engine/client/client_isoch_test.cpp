/*
 * Checks how isochronous URBs are laid out in request records and how packet results are unpacked
 * from replies. Replies are forged field by field, so their counts, lengths and data can
 * contradict each other, while requests of other kinds are still answered from the device model.
 * Most checks compare the completed URB with the forged reply. The expiry test depends on order:
 * IN replies first teach the client the start frames, then OUT requests are held past their
 * deadline, and an arriving record makes the client complete them itself.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "tests/usb/engine/client/client_fixture.h"
#include "usb/engine/core/status_codes.h"
#include "usb/engine/core/time_tools.h"
#include "usb/engine/core/urb.h"

namespace tilo::testing {
namespace {

using Record = ScriptedFarSide::Record;

// Offset of the packet table in the URB. An entry takes 12 bytes, with the offset at +0, the
// length at +4 and the status at +8, so entry 1 starts at 152.
constexpr std::size_t kPackets = 140;

// An isochronous reply: packets with the given lengths and statuses, the IN
// data packed after the URB.
struct IsochReply {
  std::uint32_t usbdStatus = 0;
  std::uint32_t startFrame = 0;
  std::uint32_t errorCount = 0;
  std::vector<std::uint32_t> lengths;
  // May be shorter than lengths; a missing status is written as 0.
  std::vector<std::uint32_t> statuses;
  // Independent of lengths, so a reply can carry more or fewer bytes than its packets claim.
  std::vector<std::uint8_t> data;
  std::uint32_t numberOfPackets = 0xFFFFFFFF;  // the request's when left so

  // Sizes the table by the packet count in the request, read at 132. A different numberOfPackets
  // changes only the count field, so claiming 5000 packets does not make the reply any larger.
  Record apply(const Record& request) const {
    Record reply = ScriptedFarSide::replyTo(*request);
    const std::uint32_t asked = le::get32(request->Data.data(), 132);
    reply->Data.resize(kPackets + 12 * asked);
    auto* u = reply->Data.data();
    le::put32(u, 128, startFrame);
    le::put32(u, 132, numberOfPackets == 0xFFFFFFFF ? asked : numberOfPackets);
    le::put32(u, 136, errorCount);
    for (std::size_t i = 0; i < asked && i < lengths.size(); ++i) {
      le::put32(u, kPackets + 12 * i + 4, lengths[i]);
      le::put32(u, kPackets + 12 * i + 8, i < statuses.size() ? statuses[i] : 0);
    }
    // The append below may move the storage and leave u dangling, so this has to be the last write
    // through u.
    le::put32(u, 36, static_cast<std::uint32_t>(data.size()));
    reply->Data.append(data.data(), data.size());
    setUrbStatus(reply, static_cast<int>(usbdStatus));
    return reply;
  }
};

bool isIsoch(const Record& r) {
  // The size check comes first because the function word takes bytes 2 and 3, which a shorter
  // record does not have.
  return r->MajorFunction == 15 && r->Data.size() >= 4 && le::get16(r->Data.data(), 2) == 10;
}

class ClientIsoch : public ClientLink {
 protected:
  void SetUp() override { ASSERT_EQ(launch(), USB_SPEED_HIGH); }

  void answerIsoch(const IsochReply& r) {
    // r is captured by value because the answer function stays installed after this call returns.
    side_.setAnswer([this, r](const Record& request) {
      return isIsoch(request) ? r.apply(request)
                              : ScriptedFarSide::answerFrom(model_, request, nullptr);
    });
  }
  // Waits until the high-resolution timer passes `deadline`; the expiry is
  // measured on that clock, so only its passing can be waited for.
  static void passDeadline(double deadline) {
    while (Time::getHighTimer() <= deadline) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(ClientIsoch, RequestCarriesEveryPacketAndTheOutData) {
  std::vector<std::uint8_t> out(30);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  const auto done = roundTrip(isochUrb(0x04, {10, 10, 10}, out));
  EXPECT_EQ(done.status, vhci::urb::success);
  const Record r = lastRequest();
  // 140 bytes of header, 3 * 12 = 36 bytes of packet table, then the 30 data bytes.
  ASSERT_EQ(r->Data.size(), 140u + 36u + 30u);
  // The URB's own length is 140 + 36 = 176 and leaves out the data behind it.
  EXPECT_EQ(le::get16(r->Data.data(), 0), 176);
  EXPECT_EQ(le::get32(r->Data.data(), 32), 6u);  // short OK, ASAP
  EXPECT_EQ(le::get32(r->Data.data(), 132), 3u);
  EXPECT_EQ(le::get32(r->Data.data(), 140 + 12 + 0), 10u);  // offset of packet 1
  EXPECT_EQ(le::get32(r->Data.data(), 140 + 12 + 4), 10u);  // its length
  EXPECT_EQ(side_.outData(0), out);
}

TEST_F(ClientIsoch, InDataLandsAtEachPacketsOffset) {
  IsochReply reply;
  reply.startFrame = 5000;
  reply.errorCount = 1;
  // The reply packs these packets back to back as 150 bytes, without the gaps that the request's
  // 192-byte slots have.
  reply.lengths = {100, 0, 50};
  reply.statuses = {0, kUsbdStallPid, 0};
  for (int i = 0; i < 150; ++i) reply.data.push_back(static_cast<std::uint8_t>(i + 1));
  answerIsoch(reply);

  const auto done = roundTrip(isochUrb(0x84, {192, 192, 192}));
  EXPECT_EQ(done.status, vhci::urb::success);
  EXPECT_EQ(done.error_count, 1);
  ASSERT_EQ(done.buffer.size(), 576u);
  const auto bytes = done.buffer.bytes();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], i + 1);
  // Packet 2 has its slot at 2 * 192 = 384, and its first byte is 101 because packet 0 used up the
  // first 100 reply bytes and packet 1 none.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(bytes[384 + i], 101 + i);
  const std::uint32_t actual[] = {100, 0, 50};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto p = vhci::urb::get_iso_packet(done, i);
    EXPECT_EQ(p.actual_length, actual[i]);
    // A stalled packet reports -EPIPE in its own status and leaves the status of the whole URB at
    // success.
    EXPECT_EQ(p.status, i == 1 ? vhci::urb::from_errno(-EPIPE, false) : vhci::urb::success);
  }
}

TEST_F(ClientIsoch, OversizedIsochRepliesStayInsideTheRequest) {
  struct Case {
    const char* what;
    IsochReply reply;
  };
  IsochReply morePackets;
  morePackets.numberOfPackets = 5000;
  morePackets.lengths = {8, 8};
  morePackets.errorCount = 0x7FFFFFFF;
  IsochReply longPackets;
  longPackets.lengths = {4000, 4000};
  longPackets.data.assign(8000, 0xAB);
  IsochReply missingData;
  missingData.lengths = {8, 8};
  missingData.data.assign(11, 0xCD);
  // Each case breaks one limit: the packet count, the 8-byte slot size, or the data size, where
  // two packets claim 16 bytes and only 11 are there.
  const Case cases[] = {{"more packets than asked", morePackets},
                        {"packets longer than their slots", longPackets},
                        {"fewer bytes than the packets claim", missingData}};
  for (const Case& c : cases) {
    answerIsoch(c.reply);
    const auto done = roundTrip(isochUrb(0x84, {8, 8}));
    ASSERT_EQ(done.buffer.size(), 16u) << c.what;
    // Two packets were asked for, so at most two errors can be reported, even when the reply
    // claims 0x7FFFFFFF.
    EXPECT_LE(done.error_count, 2) << c.what;
    std::uint32_t total = 0;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_LE(vhci::urb::get_iso_packet(done, i).actual_length, 8u) << c.what;
      total += vhci::urb::get_iso_packet(done, i).actual_length;
    }
    // The first case carries no data at all, so both its packets must end up with length 0
    // although they claim 8 each.
    EXPECT_LE(total, c.reply.data.size()) << c.what;
  }
}

// A failed reply whose packet has a bad start frame gets the errno listed for its URB status,
// while that packet itself reads as success. The last part repeats one failure without such a
// packet and expects the ordinary mapping.
TEST_F(ClientIsoch, FailedRepliesWithBadStartFramePackets) {
  struct Case {
    std::uint32_t usbd;
    int errnoForm;
  };
  const Case cases[] = {
      {kUsbdIsochRequestFailed, -EAGAIN},
      {kUsbdInvalidPipeHandle, -ENOENT},
  };
  for (const Case& c : cases) {
    IsochReply reply;
    reply.usbdStatus = c.usbd;
    reply.lengths = {0, 8};
    reply.statuses = {kUsbdBadStartFrame, 0};
    reply.data.assign(8, 1);
    answerIsoch(reply);
    const auto done = roundTrip(isochUrb(0x84, {8, 8}));
    EXPECT_EQ(done.status, vhci::urb::from_errno(c.errnoForm, true)) << std::hex << c.usbd;
    EXPECT_EQ(vhci::urb::get_iso_packet(done, 0).status, vhci::urb::success);
  }
  // Without such a packet the status alone decides.
  IsochReply plain;
  plain.usbdStatus = kUsbdIsochRequestFailed;
  plain.lengths = {8, 8};
  answerIsoch(plain);
  EXPECT_EQ(roundTrip(isochUrb(0x84, {8, 8})).status,
            vhci::urb::from_errno(mapErrorCode(static_cast<int>(kUsbdIsochRequestFailed), kErrorStatus), true));
}

TEST_F(ClientIsoch, OverdueOutRequestsCompleteThemselvesWithContinuedFrames) {
  // Frames 100, 108, 116: the last is 116, the step 8.
  for (std::uint32_t frame : {100u, 108u, 116u}) {
    IsochReply reply;
    // The client learns the last start frame and the step from these IN replies: 116 and 116 - 108
    // = 8. The OUT requests below depend on both.
    reply.startFrame = frame;
    reply.lengths = {8};
    reply.data.assign(8, 0);
    answerIsoch(reply);
    roundTrip(isochUrb(0x84, {8}));
  }
  holdRequests();
  Completions isoOut;
  Completions others;
  const auto first = isochUrb(0x04, {8, 8}, std::vector<std::uint8_t>(16, 3));
  ASSERT_EQ(client_->enqueue(first, isoOut.fn()), 0);
  const auto isoIn = isochUrb(0x84, {8});
  ASSERT_EQ(client_->enqueue(isoIn, others.fn()), 0);
  const auto bulkOut = bulkUrb(0x02, 0, {1, 2, 3});
  ASSERT_EQ(client_->enqueue(bulkOut, others.fn()), 0);
  // Kept because its number is needed for the log checks and for the late reply.
  const Record firstRequest = side_.next(kWait);
  ASSERT_TRUE(firstRequest);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(side_.next(kWait));
  passDeadline(Time::getHighTimer() + 0.1);

  // Nothing happens until a record arrives on the link.
  EXPECT_EQ(isoOut.count(), 0u);
  WUNP_common stray;
  // A pending record that matches no request is dropped silently, so its arrival does nothing here
  // but let the client notice the overdue request.
  stray.Status = static_cast<std::int32_t>(kStatusPending);
  side_.send(stray);
  ASSERT_TRUE(isoOut.wait(1));
  const auto done = isoOut.at(0);
  EXPECT_EQ(done.status, vhci::urb::success);
  EXPECT_EQ(done.error_count, 0);
  for (std::size_t i = 0; i < 2; ++i) {
    // No reply told how much was sent, so the made-up result reports 0 bytes for each packet, with
    // success.
    EXPECT_EQ(vhci::urb::get_iso_packet(done, i).actual_length, 0u);
    EXPECT_EQ(vhci::urb::get_iso_packet(done, i).status, vhci::urb::success);
  }
  EXPECT_TRUE(log().Contains("isoch out expired, last start frame 116, frame delta 8, irp " +
                             std::to_string(firstRequest->Irp)));

  // The made-up reply moved the frames on: the next one continues from 124.
  const auto second = isochUrb(0x04, {8}, std::vector<std::uint8_t>(8, 4));
  ASSERT_EQ(client_->enqueue(second, isoOut.fn()), 0);
  ASSERT_TRUE(side_.next(kWait));
  passDeadline(Time::getHighTimer() + 0.1);
  side_.send(stray);
  ASSERT_TRUE(isoOut.wait(2));
  EXPECT_TRUE(log().Contains("isoch out expired, last start frame 124, frame delta 8"));

  // The real reply comes late and is dropped once.
  side_.send(*ScriptedFarSide::answerFrom(model_, firstRequest, nullptr));
  // The first copy uses up the note kept for the expired request. The second finds nothing under
  // that number and is logged as unexpected.
  side_.send(*ScriptedFarSide::answerFrom(model_, firstRequest, nullptr));
  flush();
  EXPECT_TRUE(log().Contains("[C] Response ignored, Cancel(0), irp " +
                             std::to_string(firstRequest->Irp)));
  EXPECT_TRUE(log().Contains("onWunpReceived: unexpected irp " + std::to_string(firstRequest->Irp)));
  EXPECT_EQ(isoOut.count(), 2u);

  // Isochronous IN and other OUT requests wait for their replies however long.
  EXPECT_EQ(others.count(), 0u);
  // A result of 1 proves that the request was still pending. It also has to leave the client here,
  // since its callback points to a local collector that is gone by the time the client shuts down.
  EXPECT_EQ(client_->dequeue(isoIn.handle), 1);
  EXPECT_EQ(client_->dequeue(bulkOut.handle), 1);
}

}  // namespace
}  // namespace tilo::testing
