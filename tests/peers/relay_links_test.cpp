// Relay links through the relay stand-in on loopback: both roles, the
// relay's faults, cancelling before the link is up and termination during
// the master's wait for the sync block.
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/semaphore.h"
#include "core/tools.h"
#include "net/ssl_socket.h"
#include "net/ssl_transport.h"
#include "peers/relay_wire.h"
#include "tests/net/tls_support.h"
#include "tests/peers/connector_rig.h"
#include "tests/support/loopback.h"

namespace corvane {
namespace {

using testing::ConnectionCommand;
using testing::Log;
using testing::Node;
using testing::Report;

// The relay stand-in on a loopback port of the kernel's choice.
struct RelayProcess {
  explicit RelayProcess(const std::string& mode, const std::string& master = "0")
      : process({"/usr/bin/python3", CORVANE_RELAY, "--mode", mode, "--master", master,
                 "--unpaired-ms", "10000"}) {
    const std::string line = process.WaitForLine("listening ");
    if (!line.empty()) port = std::stoi(line.substr(10));
  }
  Json::Value Address() const {
    Json::Value list(Json::arrayValue);
    list.append("127.0.0.1:" + std::to_string(port));
    return list;
  }
  testing::PeerProcess process;
  int port = 0;
};

struct ModeCase {
  const char* mode;
  const char* master;  // node forced to be master, "0" for the lower id
  bool linked;
  const char* line;  // what each failing side logs
};

void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.mode << "/" << c.master; }

class RelayModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(RelayModes, EndsAsTheRelaySays) {
  const ModeCase& c = GetParam();
  Log();
  Net::SetHandshakeTimeout(3000);
  RelayProcess relay(c.mode, c.master);
  ASSERT_GT(relay.port, 0);
  Node a("17", "7"), b("42", "2A");
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(b.Launch());
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(b.connector.RegisterConnection("1234", ConnectionCommand("7")));
  const int64_t started = Core::Tools::SteadyTime();
  ASSERT_TRUE(a.connector.ConnectWithTCP("1234", relay.Address(), "5"));
  ASSERT_TRUE(b.connector.ConnectWithTCP("1234", relay.Address(), "5"));
  ASSERT_TRUE(a.delegate.WaitReports(1));
  ASSERT_TRUE(b.delegate.WaitReports(1));
  a.delegate.Drain();
  b.delegate.Drain();
  // Every limit is 3 s here: nothing waits for the relay or the peer longer.
  EXPECT_LT(Core::Tools::SteadyTime() - started, 10000);
  ASSERT_EQ(a.delegate.Reports().size(), 1u);
  ASSERT_EQ(b.delegate.Reports().size(), 1u);
  const Report ra = a.delegate.Reports()[0], rb = b.delegate.Reports()[0];
  if (!c.linked) {
    EXPECT_EQ(ra.kind, "conn_fail");
    EXPECT_EQ(rb.kind, "conn_fail");
    EXPECT_NE(ra.code, 0);
    EXPECT_NE(rb.code, 0);
    EXPECT_TRUE(Log().Contains(c.line)) << c.line;
    return;
  }
  ASSERT_EQ(ra.kind, "conn_ok");
  ASSERT_EQ(rb.kind, "conn_ok");
  // The master is the TLS client.
  const bool a_master = std::string(c.master) != "42";
  EXPECT_EQ(ra.transport->GetDirection(), a_master ? 2 : 1);
  EXPECT_EQ(rb.transport->GetDirection(), a_master ? 1 : 2);
  if (std::string(c.mode) == "text28")
    EXPECT_EQ(ra.transport->GetDescription(), "node 42" + std::string(21, '#'));
  else
    EXPECT_EQ(ra.transport->GetDescription(), "node 42");
  // Bytes flow through the relay both ways.
  auto got = std::make_shared<std::pair<Core::Semaphore, std::string>>();
  ASSERT_TRUE(rb.transport->RecvExact(4, [got](const uint8_t* data, size_t length, int code) {
    if (code == 0) got->second.assign(reinterpret_cast<const char*>(data), length);
    got->first.Signal();
  }));
  ASSERT_EQ(ra.transport->Send("ping", 4), 4);
  ASSERT_TRUE(got->first.Wait(10000));
  EXPECT_EQ(got->second, "ping");
  ra.transport->Shutdown();
  rb.transport->Shutdown();
}

INSTANTIATE_TEST_SUITE_P(
    Relay, RelayModes,
    ::testing::Values(ModeCase{"ok", "0", true, ""}, ModeCase{"ok", "42", true, ""},
                      ModeCase{"pieces", "0", true, ""}, ModeCase{"text28", "0", true, ""},
                      ModeCase{"status", "0", false, "Handhake with redirector #5 failed"},
                      ModeCase{"short", "0", false, "Handhake with redirector #5 failed"},
                      ModeCase{"close", "0", false, "Handhake with redirector #5 failed"},
                      ModeCase{"silent", "0", false, "Handhake with redirector #5 failed"},
                      ModeCase{"both", "0", false, "Failed to create SSL Transport with"},
                      ModeCase{"neither", "0", false, "Failed to create SSL Transport with"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) {
      return std::string(info.param.mode) + (std::string(info.param.master) == "0" ? "" : "_forced");
    });

// A connector whose attempt hangs until the test completes it.
struct HeldConnector : Net::TCPConnector {
  bool Connect(const std::string&, const std::string&, OnConnect) override { return false; }
  bool Connect(Endpoints, OnConnect cb) override {
    held = std::move(cb);
    return true;
  }
  void Terminate() override {}
  int AwaitThreads(int64_t) override { return 0; }  // the attempt ends on the test's thread
  OnConnect held;
};

TEST(RelayLinks, CancelBeforeTheRelayAnswersSendsNoRequest) {
  Log();
  RelayProcess relay("ok");
  auto held = std::make_shared<HeldConnector>();
  auto options = Node::ShortLimits();
  options.make_connector = [held](Net::TCPConnector::Proxy use) {
    EXPECT_EQ(use, Net::TCPConnector::kProxyOnly) << "a relay may be reached through the proxy";
    return held;
  };
  Node a("17", "7", options);
  ASSERT_TRUE(a.Launch());
  ASSERT_TRUE(a.connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a.connector.ConnectWithTCP("1234", relay.Address(), "5"));
  ASSERT_TRUE(a.connector.Cancel("1234"));
  held->held(testing::ConnectLoopback(relay.port), "relay");
  held->held = nullptr;  // it holds the connector's state, which holds `held`
  a.delegate.Drain();
  ASSERT_TRUE(a.delegate.WaitReports(1));
  a.delegate.Drain();
  ASSERT_EQ(a.delegate.Reports().size(), 1u);
  EXPECT_EQ(a.delegate.Reports()[0].code, 0);
  EXPECT_TRUE(Log().Contains("We've connected to redirector #5, but channel #1234 was canceled."));
  // The relay saw the connection end without a request.
  EXPECT_NE(relay.process.WaitForLine("refused"), "");
  EXPECT_EQ(("\n" + relay.process.Output()).find("\nrequest "), std::string::npos);
}

// The master waits for the sync block; a non-master that never sends it is
// played by the test. Terminate during that wait: no report, and the wait's
// end touches nothing that is gone.
TEST(RelayLinks, TerminateDuringTheSyncWait) {
  Log();
  RelayProcess relay("ok");
  auto a = std::make_unique<Node>("17", "7");
  ASSERT_TRUE(a->Launch());
  ASSERT_TRUE(a->connector.RegisterConnection("1234", ConnectionCommand("2a")));
  ASSERT_TRUE(a->connector.ConnectWithTCP("1234", relay.Address(), "5"));

  const int socket = testing::ConnectLoopback(relay.port);
  const auto request = Peers::Relay::EncodeRequest("42", "17", "1234");
  ASSERT_EQ(::write(socket, request.data(), request.size()), 32);
  uint8_t reply[32];
  size_t got = 0;
  ASSERT_TRUE(testing::BoundReads(socket));
  while (got < sizeof reply) {
    const ssize_t n = ::read(socket, reply + got, sizeof reply - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  const auto context = SSL::CreateContext(testing::NodeIdentity("node 42", "2A"), "", true);
  auto transport = IO::CreateSSLTransport("master", socket, context, true);
  ASSERT_TRUE(transport);
  // The master now waits for 8 bytes that never come.
  EXPECT_TRUE(testing::WaitLog({"Successful Outgoing connection with 'node 42' via Redirector"}));
  a->Terminate();
  a.reset();
  // The wait ends at its limit, in the terminated state, and reports nothing.
  EXPECT_TRUE(testing::WaitLog({"Failed to recv dummy SSL handshake"}));
  transport->Shutdown();
}

}  // namespace
}  // namespace corvane
