/*
 * Tests the transport with pairs of joined LoopbackNet ends in one process, and with them the
 * device-id registry and the callback bundle a translator hands to its transport. A packet given
 * to one end's send() crosses as a type word and a payload and comes out at the other end as a
 * record, for the translator or for the sink of an Arrivals. Delivery may still be under way when
 * send() returns, so a test sets up the receiver before sending and calls waitDelivered before
 * reading what arrived. The wire log belongs to the sending end and shows packet type, compression
 * and cipher flag.
 */
#include "usb/engine/net/net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "testing/engine_net/loopback_net.h"
#include "usb/engine/core/compression.h"
#include "usb/engine/core/le_bytes.h"
#include "usb/engine/core/translator.h"
#include "usb/engine/core/wunp_out.h"

using tilo::testing::LoopbackNet;
using namespace std::chrono_literals;

namespace {

// A translator that records what the transport does with it and answers
// every request record with a reply carrying the same IRP number.
class EchoTranslator : public NetTranslator {
 public:
  // startup() returns startupResult, so a nonzero value makes launch() fail.
  explicit EchoTranslator(Net* net, int startupResult = 0)
      : net_(net), startupResult_(startupResult) {}

  // The callbacks capture `this` without owning it, so the translator has to stay alive as long as
  // a copy of the bundle can still be called.
  tilo::Crypt createCrypt(const std::function<void(usb_device_speed)>&) override {
    note("createCrypt");
    return tilo::Crypt(
        net_,
        [this] {
          note(loopThread() ? "init on loop" : "init off loop");
          return 0;
        },
        [this](std::shared_ptr<WUNP_in> record) { received(std::move(record)); }, {}, {});
  }
  int startup() override {
    note(loopThread() ? "startup on loop" : "startup off loop");
    return startupResult_;
  }
  void shutdown() override { note("shutdown"); }
  // Completes the URB at once: the giveback runs on the calling thread before enqueue returns.
  // lastUrb is not guarded by the mutex, so read it only when the loop is done with it.
  int enqueue(const vhci::urb::type& urb, const Giveback& giveback) override {
    note(loopThread() ? "enqueue on loop" : "enqueue off loop");
    lastUrb = urb;
    giveback(urb);
    return 0;
  }
  int dequeue(unsigned long long handle) override {
    note("dequeue " + std::to_string(handle));
    return 0;
  }
  double getReadTimeout() const override { return 0; }
  int onReadTimeout() override { return 0; }

  // Returns a copy made under the lock, because the loop thread may still be adding entries.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The vector is copied but the records are shared, so a record read here also shows the Status
  // that a reply wrote into it.
  std::vector<std::shared_ptr<WUNP_in>> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  // Set this before launch; deliveries read it without taking the lock.
  bool reply = false;
  vhci::urb::type lastUrb;

 private:
  // For a Net that is not a LoopbackNet the cast gives null and the notes say "off loop".
  bool loopThread() const {
    auto* loopback = dynamic_cast<LoopbackNet*>(net_);
    return loopback != nullptr && loopback->loop()->OnThread();
  }
  void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
  }
  void received(std::shared_ptr<WUNP_in> record) {
    {
      // The lock ends before the reply goes out. note() and records() take the same non-recursive
      // mutex, so a send that led back into this object would otherwise deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(record);
    }
    if (reply) {
      record->Status = 0x103;
      unsigned uncompressed = 0;
      // Only Status has changed, so the reply repeats the request's Irp and Data. The final false
      // picks the reply form.
      net_->send(tilo::make_network_packet(uncompressed, *record, net_->compress(), false),
                 nullptr);
    }
  }

  Net* net_;
  int startupResult_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<WUNP_in>> records_;
};

// The attaching side's request form; the writer sends its common part.
WUNP_out requestWithData(std::size_t n, std::uint32_t irp) {
  WUNP_out r;
  r.Irp = irp;
  r.X64 = true;
  // NoReply and Stream are set so that a test can see the far end deliver them clear.
  r.NoReply = true;
  r.Stream = true;
  r.MajorFunction = 15;
  r.Data = tilo::alloc_buffer_data();
  r.Data.resize(n);
  // The pattern repeats every 7 bytes, so a byte can be checked from its index alone (byte 6 holds
  // 6, byte 7 holds 0), and it compresses well.
  for (std::size_t i = 0; i < n; ++i) r.Data.data()[i] = static_cast<char>(i % 7);
  return r;
}

// The records one end delivers, in arrival order.
class Arrivals {
 public:
  // The sink holds `this`, so an Arrivals has to outlive the deliveries: wait for the expected
  // records before it goes out of scope.
  explicit Arrivals(LoopbackNet& end) {
    end.setRecordSink([this](std::shared_ptr<WUNP_in> r) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(std::move(r));
    });
  }
  std::vector<std::shared_ptr<WUNP_in>> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<WUNP_in>> records_;
};

LoopbackNet::Options link(unsigned id, tilo::ECompr compression = tilo::kComprNone,
                         const char* key = "") {
  LoopbackNet::Options o;
  o.deviceId = id;
  o.compression = compression;
  o.key = key;
  o.wireLog = 100;
  return o;
}

tilo::buffer packetOf(const WUNP_common& r, bool request) {
  // Built without compression whatever the link uses; a link set to compress does so itself when
  // it sends.
  unsigned uncompressed = 0;
  return tilo::make_network_packet(uncompressed, r, tilo::kComprNone, request);
}

}  // namespace

TEST(NetRegistry, MapsDeviceIdsToTransports) {
  {
    LoopbackNet a(link(901));
    EXPECT_EQ(Net::Get(901), &a) << "a transport enters itself when made";
    EXPECT_EQ(Net::Get(902), nullptr);
    {
      LoopbackNet b(link(901));
      EXPECT_EQ(Net::Get(901), &b) << "a later transport replaces the entry";
      // The entry now belongs to b, so removal has to compare the transport as well as the id and
      // leave it alone.
      Net::Remove(901, &a);
      EXPECT_EQ(Net::Get(901), &b) << "an earlier transport's removal keeps its successor";
    }
    // The end of b clears its own entry, and a is not put back although it still exists.
    EXPECT_EQ(Net::Get(901), nullptr);
  }
  EXPECT_EQ(Net::Get(901), nullptr);
}

TEST(CryptBundle, CopiesShareOneSetDroppedInReverseOrder) {
  // Declared ahead of everything that holds a Token, because each destructor writes into it.
  std::vector<std::string> dropped;
  struct Token {
    std::vector<std::string>* out;
    const char* name;
    ~Token() { out->push_back(name); }
  };
  // Made in place: a temporary Token would report a drop of its own.
  auto token = [&](const char* name) {
    return std::shared_ptr<Token>(new Token{&dropped, name});
  };
  {
    int inits = 0;
    // Lives in the outer scope so that it outlasts `crypt` and becomes the last holder of the
    // callbacks.
    tilo::Crypt copy;
    EXPECT_FALSE(copy.valid());
    EXPECT_FALSE(copy.GetInitData());
    {
      tilo::Crypt crypt(
          nullptr, [t = token("init"), &inits] { return ++inits; },
          [t = token("record")](std::shared_ptr<WUNP_in>) {},
          [t = token("device")](tilo::buffer) {}, [t = token("peer")](tilo::buffer) {});
      copy = crypt;
    }
    EXPECT_TRUE(dropped.empty()) << "the copy keeps the callbacks";
    EXPECT_EQ(copy.GetInitData()(), 1);
    EXPECT_EQ(tilo::Crypt(copy).GetInitData()(), 2) << "copies share one set";
  }
  // The callback passed first is dropped last, so what the earlier ones captured is still alive
  // while a later one is destroyed.
  EXPECT_EQ(dropped, (std::vector<std::string>{"peer", "device", "record", "init"}));

  // Empty name callbacks make a valid bundle.
  tilo::Crypt minimal(nullptr, [] { return 0; }, [](std::shared_ptr<WUNP_in>) {}, {}, {});
  EXPECT_TRUE(minimal.valid());
  EXPECT_TRUE(minimal.GetWunpReceived());
}

TEST(LoopbackTransport, DrivesTheTranslatorInOrder) {
  LoopbackNet a(link(911));
  auto translator = std::make_shared<EchoTranslator>(&a);
  // Before a launch there is no translator to take the URB, so enqueue answers -2 and dequeue
  // false.
  EXPECT_EQ(a.enqueue(vhci::urb::type{}, [](const vhci::urb::type&) {}), -2);
  EXPECT_FALSE(a.dequeue(5));

  ASSERT_EQ(a.launch(translator), 0);
  vhci::urb::type urb;
  urb.handle = 77;
  urb.buffer = tilo::alloc_buffer_data();
  urb.buffer.assign("data", 4);
  // Atomic because the giveback runs on the loop thread while the test thread reads the count.
  std::atomic<int> givebacks{0};
  EXPECT_EQ(a.enqueue(urb, [&](const vhci::urb::type&) { ++givebacks; }), 0);
  EXPECT_TRUE(a.dequeue(77));
  // Lets work queued on the loop finish before terminate, so the list of calls below has a fixed
  // order.
  a.drainLoop();
  a.terminate();
  EXPECT_EQ(translator->calls(),
            (std::vector<std::string>{"createCrypt", "startup on loop", "init on loop",
                                      "enqueue on loop", "dequeue 77", "shutdown"}));
  EXPECT_EQ(givebacks.load(), 1);
  EXPECT_TRUE(translator->lastUrb.buffer.shares(urb.buffer)) << "the copy shares its buffers";
  EXPECT_EQ(a.enqueue(urb, [](const vhci::urb::type&) {}), -2) << "released after shutdown";

  LoopbackNet b(link(912));
  auto failing = std::make_shared<EchoTranslator>(&b, 19);
  // A failed startup ends the launch with the same code, 19. Neither init nor shutdown runs, and
  // enqueue answers -2 as it does before a launch.
  EXPECT_EQ(b.launch(failing), 19);
  EXPECT_EQ(failing->calls(), (std::vector<std::string>{"createCrypt", "startup on loop"}));
  EXPECT_EQ(b.enqueue(urb, [](const vhci::urb::type&) {}), -2);
}

TEST(LoopbackTransport, RecordsCrossWithTheLinksCompressionAndCipher) {
  const struct {
    tilo::ECompr compression;
    const char* key;
    // The algorithm bit expected in the type word of a compressed packet, 0 where nothing is
    // compressed.
    std::uint32_t algorithmBit;
  } cases[] = {
      {tilo::kComprNone, "", 0},
      {tilo::kComprZlib, "", LoopbackNet::kWireZlib},
      {tilo::kComprLz4, "", LoopbackNet::kWireLz4},
      {tilo::kComprLz4, "link key", LoopbackNet::kWireLz4},
      {tilo::kComprNone, "k", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.compression) + " key '" + c.key + "'");
    LoopbackNet client(link(921, c.compression, c.key));
    LoopbackNet server(link(922, c.compression, c.key));
    LoopbackNet::join(client, server);
    auto serverSide = std::make_shared<EchoTranslator>(&server);
    serverSide->reply = true;
    auto clientSide = std::make_shared<EchoTranslator>(&client);
    ASSERT_EQ(server.launch(serverSide), 0);
    ASSERT_EQ(client.launch(clientSide), 0);

    // 63 data bytes make a 159-byte payload, 64 a 160-byte one.
    EXPECT_EQ(client.send(packetOf(requestWithData(63, 1), true), nullptr), 0);
    EXPECT_EQ(client.send(packetOf(requestWithData(64, 2), true), nullptr), 0);
    // Two replies at the client mean that the server has already stored both requests, so this one
    // wait covers both record lists.
    ASSERT_TRUE(client.waitDelivered(2, 5s));

    const auto requests = serverSide->records();
    ASSERT_EQ(requests.size(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
      EXPECT_EQ(requests[i]->Irp, i + 1);
      EXPECT_TRUE(requests[i]->X64);
      EXPECT_FALSE(requests[i]->NoReply) << "the reader delivers NoReply clear";
      EXPECT_FALSE(requests[i]->Stream) << "the reader delivers Stream clear";
      EXPECT_EQ(requests[i]->Data.size(), 63u + i);
      EXPECT_EQ(requests[i]->Data.data()[6], 6);
    }
    const auto replies = clientSide->records();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0]->Status, 0x103);
    EXPECT_EQ(replies[1]->Data.size(), 64u);

    const auto wire = client.wire();
    ASSERT_EQ(wire.size(), 2u);
    EXPECT_EQ(wire[0].typeWord & 0xF, 2u) << "a request travels as wire type 2";
    EXPECT_EQ(server.wire()[0].typeWord & 0xF, 3u) << "a reply travels as wire type 3";
    // This holds with compression switched on as well: 159 bytes stay plain, while the 160 bytes
    // of the second packet are compressed under the same settings.
    EXPECT_EQ(wire[0].typeWord & LoopbackNet::kWireCompressed, 0u) << "159 bytes go plain";
    EXPECT_EQ(wire[0].payload.size(), 159u);
    if (c.compression != tilo::kComprNone) {
      // 48 masks the bits that tell the algorithm, so a wrong or additional algorithm bit fails
      // the comparison too.
      EXPECT_EQ(wire[1].typeWord & (LoopbackNet::kWireCompressed | 48),
                LoopbackNet::kWireCompressed | c.algorithmBit);
      EXPECT_LT(wire[1].payload.size(), 160u);
    } else {
      EXPECT_EQ(wire[1].payload.size(), 160u);
    }
    const bool enciphered = (wire[0].typeWord & LoopbackNet::kWireEnciphered) != 0;
    EXPECT_EQ(enciphered, std::strlen(c.key) != 0);
    // The payload opens with the total size, which also counts the 8-byte packet header: 8 + 96 +
    // 63 = 167, the same as 104 + 63.
    const std::uint32_t plainTotal = tilo::le::get32(wire[0].payload.data(), 0);
    EXPECT_EQ(plainTotal == 104u + 63, !enciphered) << "the header is readable only in clear";
  }
}

TEST(LoopbackTransport, WhatIsNotSentAndWhatIsDropped) {
  LoopbackNet a(link(931, tilo::kComprZlib));
  LoopbackNet b(link(932, tilo::kComprZlib));
  LoopbackNet::join(a, b);
  Arrivals arrivals(b);

  tilo::buffer description = tilo::alloc_buffer_data();
  description.assign("USBHUB=usb1", 11);
  // send() returns 0 for this type although nothing leaves the node, so the result alone does not
  // show that a packet was sent.
  EXPECT_EQ(a.send(tilo::make_network_packet(tilo::kDeviceDescription, description), nullptr), 0);
  EXPECT_TRUE(a.wire().empty()) << "type 4 stays on the node";

  // Engine types 2 and 3 map to wire types 0 and 5, which carry no records.
  for (const std::uint32_t type : {2u, 3u}) {
    EXPECT_EQ(a.send(tilo::make_network_packet(static_cast<tilo::TypeTcpPackage>(type),
                                               description),
                     nullptr),
              0);
  }
  const auto wire = a.wire();
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0].typeWord & 0xF, 0u);
  EXPECT_EQ(wire[1].typeWord & 0xF, 5u);

  // A send over a broken link fails at the caller and adds nothing to b's count of dropped
  // packets.
  a.breakLink(true);
  EXPECT_NE(a.send(packetOf(requestWithData(0, 1), true), nullptr), 0);
  a.breakLink(false);

  // Straight into b's receive path: a short payload, a corrupt compressed
  // one, a record whose declared data runs past its bytes, and a good one.
  b.receiveWire(2, std::vector<std::uint8_t>(95, 0));
  b.receiveWire(2 | LoopbackNet::kWireCompressed | LoopbackNet::kWireZlib,
                std::vector<std::uint8_t>(50, 0xAB));
  std::vector<std::uint8_t> cut(96 + 10, 0);
  // Offset 88 holds the declared data length. It says 1000 where only 10 bytes follow; the record
  // is still delivered, with its data cut to those 10.
  tilo::le::put32(cut.data(), 88, 1000);
  b.receiveWire(3, cut);
  const tilo::buffer good = packetOf(requestWithData(3, 9), true);
  // receiveWire takes the type word separately, so the 8-byte packet header is left off.
  b.receiveWire(2, std::vector<std::uint8_t>(good.bytes().begin() + 8, good.bytes().end()));

  // The good record goes in last, so once it has arrived the packets before it have been handled
  // and the dropped count is final.
  ASSERT_TRUE(b.waitDelivered(2, 5s));
  EXPECT_EQ(b.dropped(), 2u + 2u) << "two wire types without records, short, corrupt";
  const auto got = arrivals.records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->Data.size(), 10u);
  EXPECT_EQ(got[1]->Irp, 9u);
}

TEST(LoopbackTransport, KeepsWirePacketsOnlyAsAskedAndCarriesThemAllTheSame) {
  LoopbackNet::Options quiet = link(941);
  quiet.wireLog = 0;
  LoopbackNet a(quiet);
  LoopbackNet b(link(942));
  LoopbackNet::join(a, b);
  std::atomic<unsigned> got{0};
  b.setRecordSink([&](std::shared_ptr<WUNP_in>) { ++got; });
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(a.send(packetOf(requestWithData(40, i + 1), true), nullptr), 0);
  EXPECT_TRUE(b.waitDelivered(3, std::chrono::seconds(10)));
  EXPECT_TRUE(a.wire().empty()) << "nothing kept unless asked";
  // Logging starts after three packets have passed, so the log takes the first two of the next
  // three and leaves out the last, which is delivered all the same.
  a.keepWire(2);
  for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(a.send(packetOf(requestWithData(40, i + 1), true), nullptr), 0);
  // The count runs from the start of the link: three earlier deliveries and three new ones.
  EXPECT_TRUE(b.waitDelivered(6, std::chrono::seconds(10)));
  const auto wire = a.wire();
  ASSERT_EQ(wire.size(), 2u) << "the log stops at its bound";
  EXPECT_EQ(wire[0].payload.size(), 96u + 40);
  EXPECT_EQ(got.load(), 6u);
}

// A plain packet its sender holds alone is handed over: the far end's record
// takes its storage over. One the sender keeps (as keep-device does) crosses
// as a copy, and what the receiver does to its record never reaches it; one
// the link refuses stays as it was.
TEST(LoopbackTransport, TakesOverAPacketHandedOverAndCopiesOneTheSenderKeeps) {
  LoopbackNet a(link(951));
  LoopbackNet b(link(952));
  LoopbackNet::join(a, b);
  Arrivals arrivals(b);
  constexpr std::size_t kData = 64 * 1024;

  tilo::buffer handed = packetOf(requestWithData(kData, 1), true);
  // Noted before the send, because `handed` may not refer to this storage afterwards. The pointer
  // is only compared later, not read through.
  const char* handedStorage = handed.data();
  const std::size_t handedSize = handed.size();
  ASSERT_EQ(a.send(handed, nullptr), 0);

  tilo::buffer kept = packetOf(requestWithData(kData, 2), true);
  const std::vector<char> keptBytes(kept.data(), kept.data() + kept.size());
  {
    // Two handles now refer to one packet, so the link may not take its storage and has to copy.
    // Leaving the scope drops this handle, while `kept` still holds the packet.
    const tilo::buffer sending = kept;  // the sender's store holds the other handle
    ASSERT_EQ(a.send(sending, nullptr), 0);
  }
  a.breakLink(true);
  tilo::buffer refused = packetOf(requestWithData(kData, 3), true);
  const std::vector<char> refusedBytes(refused.data(), refused.data() + refused.size());
  // The refused packet never reaches b, which is why only two deliveries are awaited below.
  EXPECT_NE(a.send(refused, nullptr), 0);
  EXPECT_TRUE(std::equal(refusedBytes.begin(), refusedBytes.end(), refused.data()))
      << "a packet the link refused stays the sender's";
  a.breakLink(false);
  ASSERT_TRUE(b.waitDelivered(2, 5s));

  const auto got = arrivals.records();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& record : got) {
    SCOPED_TRACE(record->Irp);
    ASSERT_EQ(record->Data.size(), kData);
    // 4093 leaves 5 when divided by 7, so successive samples expect different values (0, 5, 3, 1,
    // ...) and data shifted by a few bytes would show.
    for (std::size_t i = 0; i < kData; i += 4093)
      ASSERT_EQ(record->Data.data()[i], static_cast<char>(i % 7));
  }
  const char* first = got[0]->Data.data();
  // The record keeps its storage alive, so an address within the old range means the same
  // allocation and not a reused one.
  EXPECT_TRUE(first >= handedStorage && first < handedStorage + handedSize)
      << "the handed-over packet's storage became the record's";
  const char* second = got[1]->Data.data();
  EXPECT_FALSE(second >= kept.data() && second < kept.data() + kept.size())
      << "a kept packet is not shared with the receiver";
  // Writes through the receiver's record; if the storage were shared, the bytes of `kept` would
  // change as well.
  std::memset(got[1]->Data.data(), 0x7e, kData);
  EXPECT_TRUE(std::equal(keptBytes.begin(), keptBytes.end(), kept.data()))
      << "the sender's packet stays as it was sent";
}
