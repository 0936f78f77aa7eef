// The link connector between two connectors (or a raw TLS peer) on loopback:
// direct links, the handshake checks, certificates, channel use, cancelling
// and termination, and the listener's ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "core/semaphore.h"
#include "core/tools.h"
#include "net/ssl_transport.h"
#include "peers/node_handshake.h"
#include "tests/net/tls_load.h"
#include "tests/peers/connector_rig.h"
#include "tests/support/loopback.h"
#include "testing/proxies/loopback_port.h"

namespace corvane {
namespace {

using testing::ChannelCommand;
using testing::ConnectionCommand;
using testing::Log;
using testing::Node;
using testing::Report;

Json::Value Addresses(unsigned short port) {
  Json::Value list(Json::arrayValue);
  list.append("127.0.0.1:" + std::to_string(port));
  return list;
}

// Bytes through an established pair, both ways.
void ExpectLinked(const IO::Transport::Ptr& a, const IO::Transport::Ptr& b) {
  // A failed ASSERT leaves only this helper, not the test that called it. Here it keeps the loop
  // below from using a null transport; the calling test runs on to its own next line.
  ASSERT_TRUE(a && b);
  for (auto [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
    struct Got {
      Core::Semaphore done;
      std::string bytes;
    };
    // The callback holds its own reference to the result. If an ASSERT below returns from the
    // helper early, a receive that completes later still writes to live memory instead of a dead
    // stack frame.
    auto got = std::make_shared<Got>();
    // The receive is posted before the send, and the length 5 is exactly that of "hello". A
    // receive that ends with an error still signals but leaves the bytes empty, so the comparison
    // fails at once instead of waiting out the 10 seconds.
    ASSERT_TRUE(to->RecvExact(5, [got](const uint8_t* data, size_t length, int code) {
      if (code == 0) got->bytes.assign(reinterpret_cast<const char*>(data), length);
      got->done.Signal();
    }));
    ASSERT_EQ(from->Send("hello", 5), 5);
    ASSERT_TRUE(got->done.Wait(10000));
    EXPECT_EQ(got->bytes, "hello");
  }
}

// A connects connection "1234" to B's port: both ends report it established
// within `wait` and carry bytes both ways.
void ConnectAndExpectLinked(Node& a, Node& b,
                            std::chrono::milliseconds wait = std::chrono::seconds(20)) {
  // Both nodes must have registered "1234" before this call. Their delegates must also hold no
  // earlier report, because the checks below read Reports()[0] as the outcome of this very
  // attempt.
  ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(b.port), ""));
  // Each side gets the full wait of its own, so a slow link can take up to twice that time here.
  ASSERT_TRUE(b.delegate.WaitReports(1, wait));
  ASSERT_TRUE(a.delegate.WaitReports(1, wait));
  const Report ra = a.delegate.Reports()[0], rb = b.delegate.Reports()[0];
  EXPECT_EQ(ra.kind, "conn_ok");
  EXPECT_EQ(rb.kind, "conn_ok");
  ExpectLinked(ra.transport, rb.transport);
  // The EXPECTs above do not stop the helper, so a failed link can reach this point with a null
  // transport.
  if (ra.transport) ra.transport->Shutdown();
  if (rb.transport) rb.transport->Shutdown();
}

// The plain successful path: both sides hold a ticket for the same id, one of them dials, and each
// delegate receives its own end of the link.
TEST(DeviceConnector, DirectConnectionHandsOverBothEnds) {
  Log();
  Node a("17", "7"), b("42", "2A");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  // Each order carries the certificate serial expected of the other side: B expects A's 7 and A
  // expects B's 2A. The order spells it "2a" while the certificate was made with "2A", so the
  // comparison must not depend on letter case.
  ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(b.port), ""));
  ASSERT_TRUE(a.delegate.WaitReports(1));
  ASSERT_TRUE(b.delegate.WaitReports(1));
  const Report ra = a.delegate.Reports()[0], rb = b.delegate.Reports()[0];
  EXPECT_EQ(ra.kind, "conn_ok");
  EXPECT_EQ(rb.kind, "conn_ok");
  EXPECT_EQ(ra.command["devid"], "dev-7");
  // The direction tells the two ends apart: 2 on the side that dialled, 1 on the side whose
  // listener took the link. Swapping them would go unnoticed by the byte exchange below, which is
  // symmetric.
  EXPECT_EQ(ra.transport->GetDirection(), 2);
  EXPECT_EQ(rb.transport->GetDirection(), 1);
  ExpectLinked(ra.transport, rb.transport);
  std::string phase;
  EXPECT_FALSE(a.connector.IsRegistered("1234", phase)) << "a connection ticket ends with it";
  ra.transport->Shutdown();
  rb.transport->Shutdown();
}

// Registration is refused for an empty id, an id other than the one inside the order, an order
// that does not concern this node, and an id already in use. Channels refuse a duplicate as well.
TEST(DeviceConnector, RegistrationRules) {
  Node a("17", "7");
  ASSERT_TRUE(a.Launch());
  Json::Value command = ConnectionCommand("2a");
  EXPECT_FALSE(a.connector.RegisterConnection("", command));
  EXPECT_FALSE(a.connector.RegisterConnection("999", command)) << "id differs from the order's";
  Json::Value unrelated = command;
  // The order for "1234" names node 17 as its client. With 18 there, nothing in it points to this
  // node any more, which is a different refusal from the id checks above and has its own log line.
  unrelated["nid_client"] = "18";
  Log().Clear();
  EXPECT_FALSE(a.connector.RegisterConnection("1234", unrelated));
  EXPECT_TRUE(Log().Contains("Connection 1234 is not related to my node"));
  // Succeeding here, after three refusals, also shows that a refused order leaves nothing behind
  // under its id; otherwise this call would meet the duplicate check that the next one does.
  EXPECT_TRUE(a.connector.RegisterConnection("1234", command));
  EXPECT_FALSE(a.connector.RegisterConnection("1234", command));
  EXPECT_TRUE(Log().Contains("Connection 1234 is already registered"));
  std::string phase;
  EXPECT_TRUE(a.connector.IsRegistered("1234", phase));
  // IsRegistered fills in the phase as well as answering. A fresh ticket starts in "ph1", the
  // value the handshakes in the tables below have to carry.
  EXPECT_EQ(phase, "ph1");
  EXPECT_TRUE(a.connector.RegisterChannel("77", ChannelCommand("77", "42", "2a")));
  EXPECT_FALSE(a.connector.RegisterChannel("77", ChannelCommand("77", "42", "2a")));
}

// One side's order differs in one field from the other's; the accepting side
// (B) refuses: it shuts that link down without an answer and leaves its own
// ticket to the attempt it is for, and A fails with whatever its receive saw.
TEST(DeviceConnector, HandshakeMismatchTable) {
  struct Case {
    const char* name;
    const char* key;
    Json::Value value;
    bool channel;
    const char* line;
  } cases[] = {
      {"devid", "devid", "dev-8", false, "Handshake mismatch"},
      {"nid_client", "nid_client", "18", false, "Handshake mismatch"},
      {"zip", "zip", "zlib", false, "Handshake mismatch"},
      {"restore", "restore", true, false, "Handshake mismatch"},
      {"phase", "phase", "ph9", false, "Handshake mismatch"},
      {"channel phase", "phase", "ph9", true, "Handshake mismatch"},
      {"channel nid", "peer_nid", "19", true, "Handshake mismatch"},
  };
  Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    // Fresh nodes for each row, so tickets and reports start empty. The log is shared by all rows
    // and has to be cleared separately, or a line from an earlier row would satisfy the check of a
    // later one.
    Node a("17", "7"), b("42", "2A");
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(b.Launch());
    Json::Value ours = c.channel ? ChannelCommand("77", "42", "2a") : ConnectionCommand("2a");
    Json::Value theirs = c.channel ? ChannelCommand("77", "17", "7") : ConnectionCommand("7");
    // Only B's copy is changed. A dials with an intact order and sends the first handshake, so B
    // is the side that finds the difference. In the "nid_client" row, for example, A's handshake
    // fits client 17 while B's order says 18.
    theirs[c.key] = c.value;
    const std::string id = c.channel ? "77" : "1234";
    if (c.channel) {
      ASSERT_TRUE(a.connector.RegisterChannel(id, ours));
      ASSERT_TRUE(b.connector.RegisterChannel(id, theirs));
    } else {
      ASSERT_TRUE(a.connector.RegisterConnection(id, ours));
      ASSERT_TRUE(b.connector.RegisterConnection(id, theirs));
    }
    ASSERT_TRUE(a.connector.ConnectWithTCP(id, Addresses(b.port), ""));
    ASSERT_TRUE(a.delegate.WaitReports(1));
    ASSERT_TRUE(testing::WaitLog({c.line}));
    // Draining both delegates before counting lets any report still queued arrive, so that "B
    // reported nothing" and "A reported once" are not merely early readings.
    a.delegate.Drain();
    b.delegate.Drain();
    EXPECT_TRUE(b.delegate.Reports().empty());
    std::string phase;
    EXPECT_TRUE(b.connector.IsRegistered(id, phase));
    ASSERT_EQ(a.delegate.Reports().size(), 1u);
    // Only a nonzero code is required. A did not refuse anything itself; it sees its receive end
    // when B hangs up, and the code is whatever that receive gave.
    EXPECT_NE(a.delegate.Reports()[0].code, 0);
    EXPECT_TRUE(Log().Contains(c.line));
  }
}

// A raw TLS client with node 17's identity that writes crafted handshakes.
struct RawPeer {
  explicit RawPeer(unsigned short port, const std::string& common_name = "node 17",
                   const std::string& serial = "7") {
    context = SSL::CreateContext(testing::NodeIdentity(common_name, serial), "", true);
    const int socket = testing::ConnectLoopback(port);
    transport = IO::CreateSSLTransport("raw", socket, context, false);
    // The socket is closed here only when no transport was created to take it over. Otherwise the
    // destructor ends the link through the transport.
    if (!transport) ::close(socket);
  }
  ~RawPeer() {
    if (transport) transport->Shutdown();
  }
  // The first 8 bytes the connector answers with; empty when it closes.
  std::string Answer() {
    Core::Semaphore done;
    std::string answer;
    transport->RecvExact(8, [&](const uint8_t* data, size_t length, int code) {
      if (code == 0) answer.assign(reinterpret_cast<const char*>(data), length);
      done.Signal();
    });
    // A timeout gets a text of its own because an empty answer means that the link was closed.
    // Without the difference, a connector that merely hung would pass the tests that expect a
    // hang-up.
    if (!done.Wait(15000)) answer = "timeout";
    return answer;
  }
  SSL::Context context;
  IO::Transport::Ptr transport;
};

// Writes the type and then the length, each as four bytes with the lowest first. Header(1, 7) is
// 01 00 00 00 07 00 00 00. The shifts make the result the same on a host of either byte order.
std::string Header(uint32_t type, uint32_t length) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(type >> (8 * i));
    bytes[4 + i] = static_cast<char>(length >> (8 * i));
  }
  return bytes;
}

// A body ends with a NUL that its header's length counts. "hello\n" has six characters and is sent
// as 7 bytes; an empty text is sent as 1 byte, which is why the empty body rows use Header(1, 1)
// and not Header(1, 0).
std::string Body(const std::string& text) { return text + std::string(1, '\0'); }

TEST(DeviceConnector, AcceptingSideHandshakeTable) {
  // What node 17 would send for connection 1234: its own copy of the order, its node id and the
  // current phase. The variants below each depart from this in one respect.
  const std::string good =
      Peers::Handshake::Encode(Peers::Handshake::ConnectionBody(ConnectionCommand("2a"), "17",
                                                                "ph1"));
  // Uses the id of the registered connection, but in a channel handshake. The id alone would find
  // a ticket, so the refusal has to come from comparing the kinds.
  const std::string channel_for_connection =
      Peers::Handshake::Encode(Peers::Handshake::ChannelBody("1234", "17", "ph1"));
  Json::Value both = Peers::Handshake::ConnectionBody(ConnectionCommand("2a"), "17", "ph1");
  both["chid"] = "77";
  Json::Value unknown = Peers::Handshake::ConnectionBody(ConnectionCommand("2a"), "17", "ph1");
  unknown["cid"] = "5555";
  // An empty id, so the body names neither a connection nor a channel.
  Json::Value neither = Peers::Handshake::ChannelBody("", "17", "ph1");

  // A link the listener took belongs to no ticket until its handshake is
  // accepted: a refused one is shut down alone.
  enum Outcome { kEstablished, kKept, kNoTicket };
  // The checks below treat kKept and kNoTicket alike: no answer, no report, and ticket 1234 still
  // registered. The two names only separate handshakes that got as far as an id or body check from
  // those that matched no ticket or were stopped at the header.
  struct Case {
    const char* name;
    std::string bytes;
    Outcome outcome;
    const char* line;
  } cases[] = {
      {"valid", good, kEstablished, "Responding on Incomming connection"},
      {"zero header first", Header(0, 0) + good, kEstablished, "Rescheduling handshake"},
      {"kind mismatch", channel_for_connection, kKept, "Handshake type mismatch"},
      {"unknown id", Peers::Handshake::Encode(unknown), kNoTicket,
       "w/o registered Ticket"},
      {"both ids", Peers::Handshake::Encode(both), kKept, "incomplete connection handshake"},
      {"neither id", Peers::Handshake::Encode(neither), kKept,
       "incomplete connection handshake"},
      {"empty body", Header(1, 1) + Body(""), kKept, "Failed to process handshake packet"},
      {"not JSON", Header(1, 7) + Body("hello\n"), kKept, "Failed to process handshake packet"},
      {"0-byte body", Header(1, 0), kNoTicket, "Unexpected handshake length: 0"},
      {"oversized body", Header(1, 64 * 1024 + 1), kNoTicket, "Unexpected handshake length"},
      {"type 2", Header(2, 10), kNoTicket, "Unexpected packet type received: 0x2"},
  };
  // The last three rows send a header and no body, so the refusal must follow from the header
  // alone. 64 * 1024 + 1 is 65537, one byte over 64 KiB. A type 0 header of length 0 is different:
  // it is skipped and the next header is read, so the good handshake after it still links.
  Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    Node b("42", "2A");
    ASSERT_TRUE(b.Launch());
    ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
    RawPeer peer(b.port);
    ASSERT_TRUE(peer.transport);
    ASSERT_EQ(peer.transport->Send(c.bytes.data(), c.bytes.size()),
              static_cast<int>(c.bytes.size()));
    const std::string answer = peer.Answer();
    if (c.outcome == kEstablished) {
      ASSERT_TRUE(b.delegate.WaitReports(1));
      EXPECT_EQ(b.delegate.Reports()[0].kind, "conn_ok");
      // Only the first four bytes, the type, are really compared. The 0x7A is cut off by substr,
      // and the length half of the answer is put back unchanged, since the size of the reply body
      // is not fixed here.
      EXPECT_EQ(answer, Header(1, 0x7A).substr(0, 4) + answer.substr(4)) << "answers type 1";
      b.delegate.Reports()[0].transport->Shutdown();
    } else {
      EXPECT_EQ(answer, "") << "a refusing side never answers";
      b.delegate.Drain();
      std::string phase;
      EXPECT_TRUE(b.delegate.Reports().empty());
      EXPECT_TRUE(b.connector.IsRegistered("1234", phase)) << "the ticket stays";
    }
    EXPECT_TRUE(Log().Contains(c.line));
  }
}

// Strangers reach B's port first, each naming B's pending connection: a
// stale attempt of node 17 (another phase), another node's certificate with a
// handshake that would match. B hangs up on each, and the real attempt that
// follows still links both ends.
TEST(DeviceConnector, ARawClientNamingAPendingIdLeavesTheRealConnectionToComplete) {
  Log();
  Node a("17", "7"), b("42", "2A");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  // Each stranger gets one thing wrong. The first has node 17's certificate but phase "ph0", so
  // only the handshake comparison can stop it; the second sends phase "ph1" and fails on its
  // certificate alone.
  struct Case {
    const char* name;
    const char* common_name;
    const char* serial;
    const char* phase;
    const char* line;
  } cases[] = {
      {"stale attempt", "node 17", "7", "ph0", "Handshake mismatch"},
      {"another node", "node 99", "63", "ph1", "Certificate mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    RawPeer stranger(b.port, c.common_name, c.serial);
    ASSERT_TRUE(stranger.transport);
    // The body claims node 17 in both rows, whichever certificate the stranger holds. For "another
    // node" these are the same contents A itself would send, so B cannot go by the claimed node
    // id.
    const std::string bytes = Peers::Handshake::Encode(
        Peers::Handshake::ConnectionBody(ConnectionCommand("2a"), "17", c.phase));
    ASSERT_EQ(stranger.transport->Send(bytes.data(), bytes.size()),
              static_cast<int>(bytes.size()));
    EXPECT_EQ(stranger.Answer(), "");
    EXPECT_TRUE(Log().Contains(c.line));
  }
  // The helper below takes B's first report for the real connection's, so nothing from the
  // strangers may be in the list or still on its way to it.
  b.delegate.Drain();
  EXPECT_TRUE(b.delegate.Reports().empty());
  ConnectAndExpectLinked(a, b);
}

// The connecting side (A, tickets 1234 and 5555) against a raw accepting
// side that answers A's handshake with a bad reply: each ends 1234, and only
// 1234, with a failure.
TEST(DeviceConnector, EveryBadReplyEndsTheConnectingSidesOwnTicket) {
  // The replies are built from B's point of view, node 42 with the order that expects serial 7, so
  // apart from the altered field they are what A would accept.
  Json::Value both = Peers::Handshake::ConnectionBody(ConnectionCommand("7"), "42", "ph1");
  both["chid"] = "77";
  Json::Value other = Peers::Handshake::ConnectionBody(ConnectionCommand("7"), "42", "ph1");
  other["cid"] = "5555";
  const Json::Value neither = Peers::Handshake::ChannelBody("", "42", "ph1");
  struct Case {
    const char* name;
    std::string reply;
    const char* line;
  } cases[] = {
      {"not JSON", Header(1, 7) + Body("hello\n"), "Failed to process handshake packet"},
      {"empty body", Header(1, 1) + Body(""), "Failed to process handshake packet"},
      {"neither id", Peers::Handshake::Encode(neither), "incomplete connection handshake"},
      {"both ids", Peers::Handshake::Encode(both), "incomplete connection handshake"},
      {"another registered id", Peers::Handshake::Encode(other), "Handshake for #5555"},
      {"type 2", Header(2, 10), "Unexpected packet type received: 0x2"},
  };
  Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    Node a("17", "7");
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
    Json::Value second = ConnectionCommand("2a");
    // The second ticket is a real one, so the reply that names 5555 refers to something A does
    // know. A must tie the reply to the ticket it dialled for, not to the one the reply names.
    second["cid"] = "5555";
    ASSERT_TRUE(a.connector.RegisterConnection("5555", second));
    int port = 0;
    const int listener = testing::ListenLoopback(port);
    ASSERT_TRUE(
        a.connector.ConnectWithTCP("1234", Addresses(static_cast<unsigned short>(port)), ""));
    const int socket = testing::AcceptOne(listener);
    ::close(listener);
    // The raw side presents the name and serial A's order expects. The link therefore passes A's
    // certificate check, and the failure that follows comes from the reply.
    const auto context = SSL::CreateContext(testing::NodeIdentity("node 42", "2A"), "", true);
    auto server = IO::CreateSSLTransport("raw server", socket, context, true);
    ASSERT_TRUE(server);
    // A's handshake first: its header, then its body.
    Core::Semaphore read;
    // Written on the thread that runs the receive callback and read on the test's thread, hence
    // the atomic.
    std::atomic<bool> got{false};
    // The body's length is known only from the header, so the second receive is started inside the
    // first one's callback. If the header is bad or that receive cannot start, the wait is
    // released here instead, and the check after it fails the row without a 15 second delay.
    ASSERT_TRUE(server->RecvExact(8, [&](const uint8_t* data, size_t length, int code) {
      uint32_t type = 0, body = 0;
      if (code == 0 && length == 8 &&
          Peers::Handshake::ReadHeader(data, type, body) == Peers::Handshake::Header::kBody)
        got = server->RecvExact(body, [&](const uint8_t*, size_t, int) { read.Signal(); });
      if (!got) read.Signal();
    }));
    ASSERT_TRUE(read.Wait(15000));
    ASSERT_TRUE(got);
    ASSERT_EQ(server->Send(c.reply.data(), c.reply.size()), static_cast<int>(c.reply.size()));
    ASSERT_TRUE(a.delegate.WaitReports(1));
    a.delegate.Drain();
    // Exactly one report, counted after the drain: the bad reply and the closing of the link that
    // follows must not each report a failure.
    ASSERT_EQ(a.delegate.Reports().size(), 1u);
    EXPECT_EQ(a.delegate.Reports()[0].kind, "conn_fail");
    EXPECT_EQ(a.delegate.Reports()[0].id, "1234");
    EXPECT_EQ(a.delegate.Reports()[0].code, -1);
    std::string phase;
    EXPECT_FALSE(a.connector.IsRegistered("1234", phase));
    EXPECT_TRUE(a.connector.IsRegistered("5555", phase)) << "another ticket is not the reply's";
    EXPECT_TRUE(Log().Contains(c.line));
    server->Shutdown();
  }
}

// The connecting side checks the serial and the common name of the
// accepting side's certificate against its order.
TEST(DeviceConnector, CertificateTable) {
  // Twenty bytes written as 40 hex digits, too long for any built-in integer type.
  const std::string twenty = "0102030405060708090A0B0C0D0E0F1011121314";
  // The rows probe how serials are compared. "07" equals "7", so leading zeros do not count.
  // 80000000 is one above the largest signed 32-bit value, and clamping to that range would make
  // it equal 7FFFFFFF. Comparing only 64 bits would accept the low 8 of the 20 bytes. An empty
  // expected serial matches nothing rather than everything, and "node 43" has the right serial,
  // which leaves the name as the only cause.
  struct Case {
    const char* name;
    std::string serial;    // of B's certificate
    std::string expected;  // A's "ssl_crt_other"
    std::string common_name;
    bool linked;
  } cases[] = {
      {"7", "07", "7", "", true},
      {"7 against 8", "07", "8", "", false},
      {"7FFFFFFF", "7FFFFFFF", "7fffffff", "", true},
      {"80000000", "80000000", "80000000", "", true},
      {"80000000 against 7FFFFFFF", "80000000", "7FFFFFFF", "", false},
      {"20 bytes", twenty, twenty, "", true},
      {"20 bytes against its low 8", twenty, "0D0E0F1011121314", "", false},
      {"1a2b", "1A2B", "1a2b", "", true},
      {"empty expected", "07", "", "", false},
      {"wrong CN", "07", "7", "node 43", false},
  };
  Log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    Node a("17", "11"), b("42", c.serial, Node::ShortLimits(), c.common_name);
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(b.Launch());
    // A's own serial is 11 and B expects 11 in every row, so B's check of A never decides the
    // outcome. Only A's check of B varies.
    ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("11")));
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand(c.expected)));
    ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(b.port), ""));
    ASSERT_TRUE(a.delegate.WaitReports(1));
    const Report report = a.delegate.Reports()[0];
    EXPECT_EQ(report.kind, c.linked ? "conn_ok" : "conn_fail");
    if (!c.linked) {
      // The code is exact here, unlike where B refuses: A rejects the certificate itself and
      // reports -1.
      EXPECT_EQ(report.code, -1);
      // B's end of the refused link has finished with it too.
      EXPECT_TRUE(testing::WaitLog({"Incomming Transport with", "Failed to create SSL Transport"}));
    } else {
      ASSERT_TRUE(b.delegate.WaitReports(1));
      b.delegate.Reports()[0].transport->Shutdown();
      report.transport->Shutdown();
    }
  }
}

// The accepting side checks the certificate when the handshake names the
// ticket, and hangs up on a mismatch without touching that ticket; before any
// TLS context every TCP link fails at TLS.
TEST(DeviceConnector, AcceptedCertificateAndMissingContext) {
  Log();
  {
    Node a("17", "7"), b("42", "2A");
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(b.Launch());
    // B's order asks for serial 8 while A's certificate has 7. A's order matches B's certificate,
    // so A sends its handshake and the refusal is B's.
    ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("8")));
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
    Log().Clear();
    ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(b.port), ""));
    ASSERT_TRUE(a.delegate.WaitReports(1));
    EXPECT_EQ(a.delegate.Reports()[0].kind, "conn_fail");
    EXPECT_NE(a.delegate.Reports()[0].code, 0) << "A fails with whatever its receive saw";
    EXPECT_TRUE(Log().Contains("Certificate mismatch (expected #8, got 7)"));
    b.delegate.Drain();
    EXPECT_TRUE(b.delegate.Reports().empty());
    std::string phase;
    EXPECT_TRUE(b.connector.IsRegistered("1234", phase));
  }
  {
    Node a("17", "7"), b("42", "2A");
    // Takes the context away before Launch. The TCP connection to B still opens, so the failure is
    // at the TLS step and not at connecting.
    a.connector.UpdateSSLContext({});
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(b.Launch());
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
    Log().Clear();
    ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(b.port), ""));
    ASSERT_TRUE(a.delegate.WaitReports(1));
    EXPECT_EQ(a.delegate.Reports()[0].code, -1);
    // Both ends fail at TLS: A without a context, B's listener when A hangs up.
    EXPECT_TRUE(testing::WaitLog({"Failed to create SSL Transport with"}));
    EXPECT_TRUE(testing::WaitLog({"Failed to perform SSL accept from"}));
  }
  {
    // The listener takes the context that comes after it opened.
    Node a("17", "7"), b("42", "2A");
    b.connector.UpdateSSLContext({});
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(b.Launch());
    // The TCP connection succeeds, which shows that the listener is already open without a
    // context. It then has to close the link rather than hold it until a context comes.
    const int early = testing::ConnectLoopback(b.port);
    EXPECT_TRUE(testing::ClosedByServer(early, 20000));
    ::close(early);
    // No second Launch follows: the running listener must use the new context for the links it
    // takes from now on.
    b.connector.UpdateSSLContext(b.context);
    ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
    ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(b.port), ""));
    ASSERT_TRUE(b.delegate.WaitReports(1));
    EXPECT_EQ(b.delegate.Reports()[0].kind, "conn_ok");
    if (b.delegate.Reports()[0].transport) b.delegate.Reports()[0].transport->Shutdown();
    ASSERT_TRUE(a.delegate.WaitReports(1));
    if (a.delegate.Reports()[0].transport) a.delegate.Reports()[0].transport->Shutdown();
  }
}

// Connections that open and send nothing hold no hand-off: a peer node linking
// behind 64 of them is served long before their TLS deadline.
TEST(DeviceConnector, SilentConnectionsDoNotStarveAPeer) {
  Log();
  Node a("17", "7"), b("42", "2A");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  // Opened before the tickets are registered and A dials, so the silent connections are ahead of
  // A's. The object lives to the end of the test, which keeps them open while the real link is
  // made.
  testing::SilentFlood flood(b.port, 64, false, "127.0.0.2");
  ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  // Half the 30 s a handshake may take: a listener whose hand-offs the silent
  // ones hold would not report in time.
  ConnectAndExpectLinked(a, b, std::chrono::seconds(15));
}

// An established channel: kept until used; then chat, dev, reconnect_dev and
// the refusals.
TEST(DeviceConnector, ChannelUse) {
  Log();
  Node a("17", "7"), b("42", "2A");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  const char* ids[] = {"71", "72", "73", "74", "75", "76"};
  for (const char* id : ids) {
    ASSERT_TRUE(a.connector.RegisterChannel(id, ChannelCommand(id, "42", "2a")));
    ASSERT_TRUE(b.connector.RegisterChannel(id, ChannelCommand(id, "17", "7")));
    // Each channel gets a TCP link of its own, so six ids give six established reports on either
    // side.
    ASSERT_TRUE(a.connector.ConnectWithTCP(id, Addresses(b.port), ""));
  }
  ASSERT_TRUE(a.delegate.WaitReports(6));
  ASSERT_TRUE(b.delegate.WaitReports(6));
  for (const auto& report : a.delegate.Reports()) EXPECT_EQ(report.kind, "chan_ok");
  std::string phase;
  // Unlike a connection's ticket, which ends once the link is handed over, a channel's ticket
  // stays and moves on to "ph2". UseChannel later finds the link through it.
  EXPECT_TRUE(a.connector.IsRegistered("71", phase));
  EXPECT_EQ(phase, "ph2");

  // Runs UseChannel on the delegate's work loop and waits for it, then drains the queue. The
  // reports of one call are thus in the list before the next call starts, and the indexes checked
  // further down depend on that order.
  auto use = [&](Json::Value chid, const char* what, Json::Value params = {}) {
    Json::Value command;
    command["chid"] = chid;
    command["use"] = what;
    if (!params.isNull()) command["params"] = params;
    bool result = false;
    a.delegate.GetWorkLoop()->PerformSync([&] { result = a.connector.UseChannel(command); });
    a.delegate.Drain();
    return result;
  };
  Json::Value dev;
  dev["cid"] = "900";
  Json::Value reconnect;
  reconnect["cid"] = "901";
  reconnect["symmetric_key"] = "c2VjcmV0";
  Json::Value no_cid;
  no_cid["zip"] = "lz4";

  EXPECT_TRUE(use("71", "chat"));
  // For "dev" and "reconnect_dev" the cid in the parameters is the id of the connection that the
  // channel's link turns into; the report below comes under "900", not under "72".
  EXPECT_TRUE(use("72", "dev", dev));
  EXPECT_TRUE(use("73", "reconnect_dev", reconnect));
  EXPECT_FALSE(use("74", "dev", no_cid));
  Json::Value list(Json::arrayValue);
  list.append("75");
  list.append("76");
  list.append("79");  // never registered
  // The false result does not mean that nothing happened. Channels 75 and 76 are still released,
  // each reported with -1, while the unknown 79 produces no report.
  EXPECT_FALSE(use(list, "release"));
  EXPECT_FALSE(use("71", "chat")) << "already used";
  EXPECT_FALSE(use(Json::Value(5), "chat"));
  // A channel whose link is not up has nothing to hand on; its ticket stays.
  ASSERT_TRUE(a.connector.RegisterChannel("78", ChannelCommand("78", "42", "2a")));
  EXPECT_FALSE(use("78", "chat"));
  EXPECT_TRUE(a.connector.IsRegistered("78", phase));

  std::vector<Report> reports = a.delegate.Reports();
  // Drops the six "chan_ok" reports from setting up. The six left are one each for 71 to 76, which
  // also shows that the repeated use of 71, the number 5, the unknown 79 and the unlinked 78
  // reported nothing.
  reports.erase(reports.begin(), reports.begin() + 6);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].kind, "chat");
  // A chat is reported under the peer's node id, 42, and not under the channel's id, 71.
  EXPECT_EQ(reports[0].id, "42");
  EXPECT_EQ(reports[1].kind, "conn_ok");
  EXPECT_EQ(reports[1].id, "900");
  EXPECT_EQ(reports[2].kind, "reconnect");
  EXPECT_EQ(reports[2].key, "c2VjcmV0");
  // Compared as a set, so the test does not depend on the order in which the failures arrive.
  const std::set<std::pair<std::string, int>> failed = {
      {reports[3].id, reports[3].code}, {reports[4].id, reports[4].code},
      {reports[5].id, reports[5].code}};
  EXPECT_EQ(failed, (std::set<std::pair<std::string, int>>{{"74", -1}, {"75", -1}, {"76", -1}}));
  // B's end of channel 71 is still the partner of the transport A handed on as the chat, so using
  // a channel passes on the existing link and does not open another.
  for (const auto& report : b.delegate.Reports())
    if (report.id == "71") ExpectLinked(reports[0].transport, report.transport);
  for (const auto& report : a.delegate.Reports())
    if (report.transport) report.transport->Shutdown();
  for (const auto& report : b.delegate.Reports())
    if (report.transport) report.transport->Shutdown();
}

// A TCP connector whose attempt hangs until the test completes it.
struct HeldConnector : Net::TCPConnector {
  bool Connect(const std::string&, const std::string&, OnConnect) override { return false; }
  // Returning true tells the caller that the attempt is under way. The stored callback is its only
  // way to end, so the test decides when, and with what socket, it completes.
  bool Connect(Endpoints, OnConnect cb) override {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(std::move(cb));
    return true;
  }
  void Terminate() override {}
  int AwaitThreads(int64_t) override { return 0; }  // attempts end on the test's thread
  std::mutex mutex;
  std::vector<OnConnect> held;
};

TEST(DeviceConnector, CancelAndTerminateWhileConnecting) {
  auto held = std::make_shared<HeldConnector>();
  Session::DeviceConnector::Options options = Node::ShortLimits();
  // Both nodes below get this same connector, so `held` collects the callbacks of both blocks and
  // back() is the one from the latest attempt.
  options.make_connector = [held](Net::TCPConnector::Proxy) { return held; };
  Log();
  {
    Node a("17", "7", options);
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
    ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(1), ""));
    ASSERT_TRUE(a.connector.Cancel("1234"));
    // The first Cancel removed the ticket, so a second one finds nothing to cancel and must not
    // add a report.
    EXPECT_FALSE(a.connector.Cancel("1234"));
    ASSERT_TRUE(a.delegate.WaitReports(1));
    // The attempt fails after its ticket was cancelled. The count below must stay at one:
    // cancelling has already reported, and this completion has no ticket left to report on.
    held->held.back()(-1, "late");  // the hanging attempt ends after all
    a.delegate.Drain();
    ASSERT_EQ(a.delegate.Reports().size(), 1u);
    const Report report = a.delegate.Reports()[0];
    EXPECT_EQ(report.kind, "conn_fail");
    // Code 0 marks a cancelled ticket, as opposed to the -1 of a failed attempt, though the kind
    // is "conn_fail" in both.
    EXPECT_EQ(report.code, 0);
    EXPECT_EQ(report.devid, "dev-7");
    EXPECT_EQ(report.phase, "ph1");
  }
  {
    // Terminate while connecting: the late completion, with a real socket,
    // touches nothing and reports nothing.
    auto a = std::make_unique<Node>("17", "7", options);
    ASSERT_TRUE(a->Launch());
    ASSERT_TRUE(a->connector.RegisterConnection("1234", ConnectionCommand("2a")));
    ASSERT_TRUE(a->connector.ConnectWithTCP("1234", Addresses(1), ""));
    a->Terminate();
    std::string phase;
    EXPECT_FALSE(a->connector.IsRegistered("1234", phase));
    // The node is destroyed before the callback runs, so whatever the callback refers to must be
    // kept alive by the callback itself and not by the connector.
    a.reset();
    int port = 0;
    const int listener = testing::ListenLoopback(port);
    held->held.back()(testing::ConnectLoopback(port), "late");
    ::close(listener);
  }
  held->held.clear();  // they hold the connectors' state, which holds `held`
}

// Cancelling everything reports each ticket once, in the order of the ids as text and not in the
// order they were registered.
TEST(DeviceConnector, CancelAllOrderAndReports) {
  Node a("17", "7");
  ASSERT_TRUE(a.Launch());
  for (const char* id : {"9", "10", "100"})
    ASSERT_TRUE(a.connector.RegisterChannel(id, ChannelCommand(id, "42", "2a")));
  a.connector.CancelAll();
  ASSERT_TRUE(a.delegate.WaitReports(3));
  std::vector<std::string> order;
  for (const auto& report : a.delegate.Reports()) {
    order.push_back(report.id);
    EXPECT_EQ(report.kind, "chan_fail");
    EXPECT_EQ(report.code, 0);
  }
  // Text order: "10" is a prefix of "100" and comes before it, and "9" comes last because '9'
  // sorts after '1'. By number, 9 would be first.
  EXPECT_EQ(order, (std::vector<std::string>{"10", "100", "9"}));
  // A report queued before Terminate and run after it does nothing.
  ASSERT_TRUE(a.connector.RegisterChannel("5", ChannelCommand("5", "42", "2a")));
  // Both calls run inside one task on the loop that delivers the reports. The report from Cancel
  // can only run after this task, and by then Terminate is done, so the order is fixed and not a
  // matter of timing. The count stays at the three reports from before.
  a.delegate.GetWorkLoop()->PerformSync([&] {
    a.connector.Cancel("5");
    a.connector.Terminate();
  });
  a.delegate.Drain();
  EXPECT_EQ(a.delegate.Reports().size(), 3u);
}

// A peer that completes TLS and then says nothing: the connecting side fails
// with -1 and the accepting side hangs up, both once the handshake's time is
// up.
TEST(DeviceConnector, SilentPeerAfterTLS) {
  Log();
  {
    Node b("42", "2A");
    ASSERT_TRUE(b.Launch());
    ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
    RawPeer peer(b.port);
    ASSERT_TRUE(peer.transport);
    const int64_t started = Core::Tools::SteadyTime();
    // Empty means that B hung up; a B that waited past 15 seconds would give "timeout". Together
    // with the 2500 ms below, this places the end between the two: neither an immediate refusal
    // nor an endless wait.
    EXPECT_EQ(peer.Answer(), "");
    EXPECT_GE(Core::Tools::SteadyTime() - started, 2500);
    EXPECT_TRUE(Log().Contains("No handshake from"));
    b.delegate.Drain();
    EXPECT_TRUE(b.delegate.Reports().empty());
    std::string phase;
    EXPECT_TRUE(b.connector.IsRegistered("1234", phase));
  }
  {
    Node a("17", "7");
    ASSERT_TRUE(a.Launch());
    ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
    int port = 0;
    const int listener = testing::ListenLoopback(port);
    ASSERT_TRUE(a.connector.ConnectWithTCP("1234", Addresses(static_cast<unsigned short>(port)),
                                           ""));
    const int socket = testing::AcceptOne(listener);
    const auto context = SSL::CreateContext(testing::NodeIdentity("node 42", "2A"), "", true);
    auto server = IO::CreateSSLTransport("silent", socket, context, true);
    ASSERT_TRUE(server);
    // Taken after TLS is complete on this side, so the time measured is A's wait for a reply and
    // not the time TLS took.
    const int64_t started = Core::Tools::SteadyTime();
    ASSERT_TRUE(a.delegate.WaitReports(1));
    EXPECT_GE(Core::Tools::SteadyTime() - started, 2500);
    EXPECT_EQ(a.delegate.Reports()[0].kind, "conn_fail");
    EXPECT_EQ(a.delegate.Reports()[0].code, -1);
    server->Shutdown();
    ::close(listener);
  }
}

// Linux lets an IPv6 wildcard listener claim the IPv4 port too, so the
// second listener on a port needs IPv6 only.
TEST(DeviceConnector, IPv6ListenerNeedsIPv6Only) {
  const int port = testing::FreeLoopbackPort();
  // Nothing is expected to connect, but a link that does come in must still be ended by whoever
  // receives it.
  const auto drop = [](Net::TLSAcceptor::Accepted accepted) { accepted.transport->Shutdown(); };
  auto v4 = Net::TLSAcceptor::Create("", SSL::CreateContextDH());
  ASSERT_TRUE(v4->Launch(drop, std::to_string(port), "0.0.0.0", true));
  auto v6 = Net::TLSAcceptor::Create("", SSL::CreateContextDH());
  EXPECT_FALSE(v6->Launch(drop, std::to_string(port), "::0", true));
  // Has to be set before Launch, because it decides whether the port can be claimed. The same
  // acceptor is used again, so a failed Launch must leave it able to try once more.
  v6->SetIPv6Only(true);
  EXPECT_TRUE(v6->Launch(drop, std::to_string(port), "::0", true));
  v6->Terminate();
  v4->Terminate();
}

// A listener that opens only where the script says, and notes every try.
struct ScriptedAcceptor : Net::TLSAcceptor {
  using Script = std::function<bool(int port, const std::string& host)>;
  ScriptedAcceptor(Script script, std::vector<std::pair<int, std::string>>* tried)
      : script(std::move(script)), tried(tried) {}
  bool Launch(OnTransport, const std::string& port, const std::string& host, bool) override {
    // Noted before the script decides, so refused ports are in the list too; the test counts them.
    tried->emplace_back(std::stoi(port), host);
    return script(std::stoi(port), host);
  }
  void SetContext(SSL::Context) override {}
  void Terminate() override {}
  int AwaitThreads(int64_t) override { return 0; }
  int Unfinished() const override { return 0; }
  Script script;
  // Belongs to the test, which must keep the list alive for as long as an acceptor may still
  // launch.
  std::vector<std::pair<int, std::string>>* tried;
};

// Launch starts from the given port, or from 5000 when given 0, and tries others until IPv4 opens.
// It then tries IPv6 once on that same port, and a failure there does not fail the launch.
TEST(DeviceConnector, ListenerPorts) {
  struct Case {
    const char* name;
    unsigned short start;
    ScriptedAcceptor::Script script;
    bool launched;
  } cases[] = {
      {"0 is 5000", 0, [](int, const std::string&) { return true; }, true},
      {"5000 busy", 5000, [](int port, const std::string&) { return port != 5000; }, true},
      {"every listen fails", 5000, [](int, const std::string&) { return false; }, false},
      {"from 65500, every listen fails", 65500, [](int, const std::string&) { return false; },
       false},
      {"IPv6 fails", 6000, [](int, const std::string& host) { return host == "0.0.0.0"; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the node, so it is destroyed after it; the acceptors the node makes write
    // into it.
    std::vector<std::pair<int, std::string>> tried;
    Session::DeviceConnector::Options options;
    options.make_acceptor = [&] { return std::make_shared<ScriptedAcceptor>(c.script, &tried); };
    Node a("17", "7", options);
    // Goes in as the wanted port and comes back as the one opened, or as 0 when none could be.
    unsigned short port = c.start;
    EXPECT_EQ(a.connector.Launch(&a.delegate, port), c.launched);
    std::vector<int> v4, v6;
    for (const auto& [tried_port, host] : tried) {
      // This matters for the row that starts at 65500: counting up 100 ports would reach 65599,
      // which does not fit a 16-bit port, so the tries have to stay inside the range some other
      // way.
      EXPECT_GE(tried_port, 1024);
      EXPECT_LE(tried_port, 65535);
      (host == "0.0.0.0" ? v4 : v6).push_back(tried_port);
    }
    if (!c.launched) {
      EXPECT_EQ(port, 0);
      // The search is bounded: it gives up after 100 IPv4 ports. IPv6 is not tried at all, since
      // it only follows an IPv4 port that opened.
      EXPECT_EQ(v4.size(), 100u);
      EXPECT_TRUE(v6.empty());
      continue;
    }
    // The search stops at the first port that opens, so the last one tried is the one returned.
    EXPECT_EQ(v4.back(), port);
    EXPECT_EQ(v6, std::vector<int>{port}) << "IPv6 on the IPv4 port, once";
    if (std::string(c.name) == "0 is 5000") {
      EXPECT_EQ(port, 5000);
    }
    if (std::string(c.name) == "5000 busy") {
      // Port 5000 is refused once and the very next try opens. Only the range of that second port
      // is checked, not its exact value.
      EXPECT_EQ(v4.size(), 2u);
      EXPECT_GE(port, 5001);
      EXPECT_LE(port, 5100);
    }
  }
}

// Both real listeners share the port: IPv6 only on "::0".
TEST(DeviceConnector, ListensOnIPv4AndIPv6) {
  Log();
  Node a("17", "7");
  ASSERT_TRUE(a.Launch());
  // A plain TCP connection closed without any TLS. It shows that the IPv4 listener is reachable
  // and leaves one failed accept in the log.
  const int v4 = testing::ConnectLoopback(a.port);
  EXPECT_GE(v4, 0);
  ::close(v4);
  const int v6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  // The port goes into the address in network byte order, and in6addr_loopback is ::1, which only
  // the IPv6 listener can answer because it does not share its socket with IPv4.
  address.sin6_port = htons(a.port);
  address.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(v6, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
  ::close(v6);
  // Both were taken: each failed at TLS.
  EXPECT_TRUE(testing::WaitLogCount("Failed to perform SSL accept from", 2));
}

}  // namespace
}  // namespace corvane
