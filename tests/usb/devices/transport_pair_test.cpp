// Two transports back to back, the sharing side on one end and the attaching
// side on the other, over a socket pair and over TLS between node identities.

#include <gtest/gtest.h>

#include <tuple>

#include "tests/usb/devices/transport_support.h"
#include "usb/devices/link_packet.h"

namespace corvane::testing::link {
namespace {

namespace Link = USB::Link;

using Combo = std::tuple<LinkKind, int, bool>;

// Sends records both ways between two transports and checks that they arrive intact, once and in
// order, for 12 mixes of link, compression and cipher. BackToBack builds and launches both ends; a
// translator double on each side puts records in and collects them, and a delegate per side stores
// the reports the tests wait for. A separate test changes compression on a running link and
// follows the update from one delegate to the other.
class TransportPairs : public ::testing::TestWithParam<Combo> {};

TEST_P(TransportPairs, RecordsCrossBothWaysOnceAndInOrder) {
  const auto [kind, compression, cipher] = GetParam();
  const std::vector<unsigned char> key =
      cipher ? std::vector<unsigned char>{9, 8, 7, 6, 5, 4, 3, 2, 1} : std::vector<unsigned char>{};
  BackToBack link(kind, compression, key);
  ASSERT_TRUE(link.ok());
  Ends& e = link.ends();

  std::mt19937 random(1234);
  const std::size_t sizes[] = {96, 97, 159, 160, 161, 1000, 4096, 20000, 65536};
  std::vector<WUNP_in> requests;
  std::vector<WUNP_in> replies;
  std::uint32_t irp = 1;
  for (bool compressible : {true, false}) {
    for (std::size_t size : sizes) {
      requests.push_back(MakeRecord(irp, size, compressible, random));
      // Nine sizes, each compressible and not, give requests 1 to 18 and replies 1001 to 1018, so
      // a record on the wrong side shows by its number.
      replies.push_back(MakeRecord(irp + 1000, size, compressible, random));
      ++irp;
    }
  }
  ExpectCrossBothWays(e, requests, replies);
  EXPECT_EQ(link.delegate().Count("terminated"), 0);
  EXPECT_EQ(link.peerDelegate().Count("terminated"), 0);

  // The statistics count every byte of the link at both ends.
  unsigned long long received = 0, sent = 0, peerReceived = 0, peerSent = 0;
  e.sharing->GetStatistics(received, sent);
  e.attaching->GetStatistics(peerReceived, peerSent);
  EXPECT_GT(sent, 0u);
  if (kind == LinkKind::kSocketPair) {
    EXPECT_EQ(received, peerSent);
    EXPECT_EQ(sent, peerReceived);
  }
  EXPECT_TRUE(link.End());
}

// Compression indexes kZips, so a new value in the suite below needs a name here; TLS with 2 and
// the cipher gives tls_lz4_rc4.
std::string ComboName(const ::testing::TestParamInfo<Combo>& info) {
  static const char* const kZips[] = {"no", "zlib", "lz4"};
  return std::string(Name(std::get<0>(info.param))) + "_" + kZips[std::get<1>(info.param)] +
         (std::get<2>(info.param) ? "_rc4" : "_plain");
}

INSTANTIATE_TEST_SUITE_P(AllLinks, TransportPairs,
                         ::testing::Combine(::testing::Values(LinkKind::kSocketPair, LinkKind::kTls),
                                            ::testing::Values(0, 1, 2), ::testing::Bool()),
                         ComboName);

TEST(TransportPairCompression, SetCompressionTellsThePeerWhichSendsTheSameWithoutAnswer) {
  BackToBack link(LinkKind::kSocketPair, 0, {});
  ASSERT_TRUE(link.ok());
  Ends& e = link.ends();

  e.attaching->SetCompression(2);
  auto own = link.peerDelegate().WaitFor("updated");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->parameters["zip"].asString(), "lz4");
  EXPECT_EQ(own->parameters.size(), 1u);
  EXPECT_EQ(own->thread, link.peerDelegate().loopThread());
  auto peer = link.delegate().WaitFor("updated");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->parameters["zip"].asString(), "lz4");
  EXPECT_EQ(e.sharing->Compression(), 2);
  // The peer did not answer: the attaching side saw no update of its own
  // beyond the one it made.
  std::mt19937 random(5);
  EXPECT_EQ(e.server->Send(MakeRecord(1, 5000, true, random)), 0);
  ASSERT_TRUE(e.client->WaitArrivals(1));
  EXPECT_EQ(link.peerDelegate().Count("updated"), 1);

  // A value outside the named ones is reported as "no" at both ends, while Compression() still
  // returns the 5 that was set. The waits ask for the second update because the first stays in the
  // list.
  e.attaching->SetCompression(5);
  peer = link.delegate().WaitFor("updated", kWait, 2);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->parameters["zip"].asString(), "no");
  own = link.peerDelegate().WaitFor("updated", kWait, 2);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->parameters["zip"].asString(), "no");
  EXPECT_EQ(e.attaching->Compression(), 5);
  EXPECT_EQ(e.client->Send(MakeRecord(2, 5000, true, random)), 0);
  ASSERT_TRUE(e.server->WaitArrivals(1));
  // Compressible data takes nothing from the generator, so this call rebuilds the record that was
  // sent.
  EXPECT_TRUE(SameRecord(MakeRecord(2, 5000, true, random), *e.server->Arrivals()[0].record));
  EXPECT_TRUE(link.End());
}

}  // namespace
}  // namespace corvane::testing::link
