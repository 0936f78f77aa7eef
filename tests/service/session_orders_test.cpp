// The server's connection and channel orders: the endpoint texts they carry,
// and each order's answer from a logged-in session against the stand-in
// central server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <tuple>

#include "core/json_text.h"
#include "service/order_endpoints.h"
#include "tests/service/node_report_helpers.h"
#include "tests/service/session_orders_fixture.h"

namespace corvane::testing {
namespace {

// Runs a table of texts through ParseOrderUDPEndpoint. A row with a null host expects a refusal,
// and its loop round ends there, so nothing is asserted about what a refused text leaves in the
// two output variables.
TEST(OrderEndpoints, OnlyADottedIPv4HostWithAPortInRangeIsAPunchEndpoint) {
  struct Case {
    const char* text;
    const char* host;  // null: refused
    unsigned short port;
  };
  // The port rows stand at the edges: 1 and 65535 pass, 0 and 65536 do not. 70000 cut to 16 bits
  // would be 4464, a valid port, so the range must be checked before narrowing. The twenty nines
  // exceed even a 64-bit integer, so an overflow while reading the digits has to end as a refusal
  // too.
  const Case cases[] = {
      {"10.1.2.3:4000", "10.1.2.3", 4000},
      {"127.0.0.1:1", "127.0.0.1", 1},
      {"127.0.0.1:65535", "127.0.0.1", 65535},
      {"127.0.0.1:0", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:70000", nullptr, 0},
      {"127.0.0.1:99999999999999999999", nullptr, 0},
      {"127.0.0.1:http", nullptr, 0},
      {"127.0.0.1:-5", nullptr, 0},
      {"127.0.0.1: 5", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"relay.example.test:4000", nullptr, 0},
      {"[::1]:4000", nullptr, 0},
      {"::1:4000", nullptr, 0},
      {"10.1.2:4000", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t address = 0;
    unsigned short port = 0;
    const bool parsed = ParseOrderUDPEndpoint(c.text, address, port);
    ASSERT_EQ(parsed, c.host != nullptr);
    if (!parsed) continue;
    in_addr raw{};
    raw.s_addr = htonl(address);
    EXPECT_STREQ(inet_ntoa(raw), c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(OrderEndpoints, AConnectionTriesRepeatsAndAChannelSkipsThem) {
  struct Case {
    const char* visible;
    const char* tcp_addr;
    const char* connection;
    const char* channel;
  };
  // In the first row a connection gets both lists joined as they stand, five entries. A channel
  // drops b:2, which the visible endpoints hold already, and the second c:3, which repeats one
  // just added. So repeats are looked up in the growing result and not in the visible list alone.
  const Case cases[] = {
      {R"(["a:1","b:2"])", R"(["b:2","c:3","c:3"])", R"(["a:1","b:2","b:2","c:3","c:3"])",
       R"(["a:1","b:2","c:3"])"},
      // Repeats inside the visible endpoints stay in both.
      {R"(["a:1","a:1"])", R"(["a:1"])", R"(["a:1","a:1","a:1"])", R"(["a:1","a:1"])"},
      {"[]", "null", "[]", "[]"},
      {"null", R"(["x:9"])", R"(["x:9"])", R"(["x:9"])"},
      // Anything but an array adds nothing.
      {R"(["a:1"])", R"("b:2")", R"(["a:1"])", R"(["a:1"])"},
      {"[]", R"({"0":"b:2"})", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.visible) + " + " + c.tcp_addr);
    Json::Value visible, tcp_addr;
    ASSERT_TRUE(Core::ParseJson(c.visible, visible));
    ASSERT_TRUE(Core::ParseJson(c.tcp_addr, tcp_addr));
    // Comparing the compact text checks the order of the addresses as well as their number, and
    // that the result is an array even when both inputs add nothing.
    EXPECT_EQ(Core::JsonCompact(ConnectionEndpoints(visible, tcp_addr)), c.connection);
    EXPECT_EQ(Core::JsonCompact(ChannelEndpoints(visible, tcp_addr)), c.channel);
  }
}

TEST(OrderEndpoints, AnOrderTriesAtMostItsFirstSixtyFourAddresses) {
  Json::Value tcp_addr(Json::arrayValue);
  // The thousand addresses are all different, ports 1000 to 1999, so the channel's skipping of
  // repeats removes none and the limit alone decides the size.
  for (int i = 0; i < 1000; ++i) tcp_addr.append("127.0.0.1:" + std::to_string(1000 + i));
  const Json::Value connection = ConnectionEndpoints(Json::Value(Json::arrayValue), tcp_addr);
  const Json::Value channel = ChannelEndpoints(Json::Value(Json::arrayValue), tcp_addr);
  ASSERT_EQ(connection.size(), kMaxOrderTcpAddresses);
  ASSERT_EQ(channel.size(), kMaxOrderTcpAddresses);
  // Index 63 is the 64th address, port 1000 + 63 = 1063, which shows that the front of the list is
  // kept, in its order.
  EXPECT_EQ(connection[63].asString(), "127.0.0.1:1063");
  EXPECT_EQ(channel[0].asString(), "127.0.0.1:1000");
}

// The rows run in order against one session, and some rest on what earlier ones left behind. The
// accept order for cid 2 succeeds, which makes the next row a duplicate. Chid h3 stays registered
// although its relayed order ended in tcp_error, and the three rows after it that name h3 need
// that. Moving a row can change the expected words.
TEST_F(SessionOrdersTest, EachRefusedOrderIsAnsweredWithItsOwnWord) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // The rows take this node to be 42. The lock counts where nid_server is 42, the sharing side;
  // the row with nid_server 43 names the same device and still gets OK.
  record_->SetDeviceLocked("dev-locked", true, false);
  struct Case {
    const char* what;
    const char* order;
    const char* err;
  };
  const Case cases[] = {
      {"locked device, sharing node",
       R"({"cmd":"conn_accept","cid":"1","devid":"dev-locked","nid_client":"43","nid_server":"42"})",
       "access_denied"},
      {"locked device, sharing node, connecting",
       R"({"cmd":"conn_tcp","cid":"1","devid":"dev-locked","nid_client":"43","nid_server":"42","tcp_addr":["127.0.0.1:9"]})",
       "access_denied"},
      {"locked device, sharing node, UDP",
       R"({"cmd":"conn_udp","cid":"1","devid":"dev-locked","nid_server":"42","phase":"p"})",
       "access_denied"},
      {"locked device of another node: the attaching side proceeds",
       R"({"cmd":"conn_accept","cid":"2","devid":"dev-locked","nid_client":"42","nid_server":"43","phase":"p2"})",
       "OK"},
      {"a cid registered twice",
       R"({"cmd":"conn_accept","cid":"2","devid":"d","nid_client":"42","nid_server":"43"})",
       "error"},
      {"neither node is this one",
       R"({"cmd":"conn_accept","cid":"3","devid":"d","nid_client":"7","nid_server":"8"})",
       "error"},
      {"relay without addresses",
       R"({"cmd":"conn_tcp","cid":"4","devid":"d","nid_client":"42","nid_server":"43","redid":"r1"})",
       "tcp_error"},
      {"UDP before a local UDP address is known",
       R"({"cmd":"conn_udp","cid":"5","devid":"d","nid_server":"43","phase":"p5"})", "error"},
      {"punch towards a host name",
       R"({"cmd":"conn_udp","cid":"2","devid":"d","nid_server":"43","udp_addr":"peer.example.test:4000","symmetric_key":"s3cr3t-k3y"})",
       "error"},
      {"punch towards an IPv6 host",
       R"({"cmd":"conn_udp","cid":"2","devid":"d","nid_server":"43","udp_addr":"[::1]:4000"})",
       "error"},
      {"punch towards a port that is no number",
       R"({"cmd":"conn_udp","cid":"2","devid":"d","nid_server":"43","udp_addr":"127.0.0.1:x"})",
       "error"},
      {"punch towards port 70000",
       R"({"cmd":"conn_udp","cid":"2","devid":"d","nid_server":"43","udp_addr":"127.0.0.1:70000"})",
       "error"},
      {"punch without a prepared endpoint",
       R"({"cmd":"conn_udp","cid":"2","devid":"d","nid_server":"43","udp_addr":"127.0.0.1:4000"})",
       "error"},
      {"channel punch towards nothing", R"({"cmd":"chan_udp","chid":"h1","udp_addr":""})",
       "error"},
      {"channel punch towards a host name",
       R"({"cmd":"chan_udp","chid":"h1","udp_addr":"peer.example.test:4000"})", "error"},
      {"channel punch towards port 0", R"({"cmd":"chan_udp","chid":"h1","udp_addr":"10.0.0.1:0"})",
       "error"},
      {"share before the link stands", R"({"cmd":"conn_share","cid":"2","phase":"s"})",
       "no_connection_id"},
      {"attach before the link stands", R"({"cmd":"conn_add_remote","cid":"2","phase":"s"})",
       "no_connection_id"},
      {"a channel to this node", R"({"cmd":"chan_accept","chid":"h2","peer_nid":"42"})",
       "bad_node"},
      {"a connecting channel to this node",
       R"({"cmd":"chan_tcp","chid":"h2","peer_nid":"42","tcp_addr":["127.0.0.1:9"]})", "bad_node"},
      {"a UDP channel to this node", R"({"cmd":"chan_udp_start","chid":"h2","peer_nid":"42"})",
       "bad_node"},
      {"a UDP channel before a local UDP address is known",
       R"({"cmd":"chan_udp_start","chid":"h2","peer_nid":"43"})", "error"},
      {"a relayed channel without addresses",
       R"({"cmd":"chan_tcp","chid":"h3","peer_nid":"43","redid":"r1"})", "tcp_error"},
      {"a chid registered twice", R"({"cmd":"chan_accept","chid":"h3","peer_nid":"43"})",
       "error"},
      {"an unknown channel put to use",
       R"({"cmd":"chan_use","chid":"h9","use":"chat","params":{}})", "error"},
      {"a registered channel that has no link yet put to use",
       R"({"cmd":"chan_use","chid":"h3","use":"chat","params":{}})", "error"},
      {"a new link for a kept connection that is not here",
       R"({"cmd":"chan_use","chid":"h3","use":"reconnect_dev","params":{"cid":"404"}})",
       "connection_not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Order waits for the acknowledgement before the next row is sent, so the state a row relies
    // on is settled by then.
    const Json::Value answer = Order(central, c.order);
    EXPECT_EQ(answer["err"].asString(), c.err) << Core::JsonCompact(answer);
  }
  // The refused UDP order registered nothing: stopping it finds nothing.
  const Json::Value stop =
      Order(central, R"({"cmd":"conn_stop","cid":"5","reason":"abort","phase":"p-stop"})");
  // The whole text is compared, so a field added to the acknowledgement fails here. The tag is
  // copied from the answer because Order makes it up.
  EXPECT_EQ(Core::JsonCompact(stop), R"({"cid":"5","cmd":"conn_stop","err":"OK","tag":")" +
                                          stop["tag"].asString() + R"("})");
  // The report is a message of its own beside the acknowledgement. It carries the stop order's
  // phase, p-stop, and not p5 from the refused UDP order, which fits a cid that was never
  // registered.
  const Json::Value aborted = Report(central, "conn_info", "cid", "5");
  EXPECT_EQ(aborted["cid"].asString(), "5");
  EXPECT_EQ(aborted["st"].asString(), "aborted");
  EXPECT_EQ(aborted["phase"].asString(), "p-stop");
  EXPECT_EQ(aborted["reason"].asString(), "abort");
  EXPECT_TRUE(central.Lines("BAD").empty());
  // Three rows ask this node to share the locked device, by conn_accept, conn_tcp and conn_udp,
  // and each logs one line. The row in which node 43 shares it adds none.
  EXPECT_EQ(LogCount("Device is locked 'dev-locked'"), 3u);
  // A refused order is logged, its secrets masked.
  EXPECT_TRUE(ServiceLog().Contains("Bad addresses in packet: '{"));
  EXPECT_TRUE(ServiceLog().Contains("Bad UDP address in cmd: '{"));
  // This value went out as the symmetric_key of the punch towards a host name, one of the orders
  // refused above.
  EXPECT_FALSE(ServiceLog().Contains("s3cr3t-k3y"));
}

// A stop order is acknowledged with OK whether or not its target is known. What became of the
// target is told by the separate report, so the test reads both.
TEST_F(SessionOrdersTest, StopOrdersCancelWhatIsPendingAndAbortWhatIsUnknown) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // A pending channel ends with the phase of the order that registered it.
  EXPECT_EQ(Order(central, R"({"cmd":"chan_accept","chid":"h1","peer_nid":"43","phase":"reg"})")["err"]
                .asString(),
            "OK");
  // The phase differs from the registered one on purpose. The stop is carried out all the same,
  // the mismatch is logged, and the report below shows the registered phase, reg.
  EXPECT_EQ(Order(central, R"({"cmd":"chan_stop","chid":"h1","phase":"other"})")["err"].asString(),
            "OK");
  Json::Value info = Report(central, "chan_info", "chid", "h1");
  // An exact match again: the report of a cancelled channel has no reason and no address list,
  // just the phase, the state and the ids.
  EXPECT_EQ(Core::JsonCompact(info),
            R"({"chid":"h1","cmd":"chan_info","phase":"reg","st":"disconnected","tag":")" +
                info["tag"].asString() + R"("})");
  EXPECT_TRUE(Eventually(
      [] { return LogCount("bad channel phase (expected 'reg', got 'other')") == 1; }));
  // Unknown: aborted at once with the stop order's phase.
  EXPECT_EQ(Order(central, R"({"cmd":"chan_stop","chid":"h7","phase":"st7"})")["err"].asString(),
            "OK");
  info = Report(central, "chan_info", "chid", "h7");
  EXPECT_EQ(info["st"].asString(), "aborted");
  EXPECT_EQ(info["phase"].asString(), "st7");
  EXPECT_FALSE(info.isMember("tcp_addr"));
  // A pending connection is cancelled: the connector's report follows.
  EXPECT_EQ(Order(central,
                  R"({"cmd":"conn_accept","cid":"11","devid":"d","nid_client":"42","nid_server":"43","phase":"c-reg"})")
                ["err"].asString(),
            "OK");
  // Again a phase that does not match. The connection's log line prints both phases without
  // quotes, unlike the channel's, so the two searches cannot share one text.
  EXPECT_EQ(Order(central, R"({"cmd":"conn_stop","cid":"11","reason":"drop","phase":"c-other"})")["err"]
                .asString(),
            "OK");
  EXPECT_TRUE(Eventually(
      [] { return LogCount("bad connection phase (expected c-reg, got c-other)") == 1; }));
  // The same cid may be registered again once cancelled.
  EXPECT_TRUE(Eventually([&] {
    // Cancelling finishes some time after its acknowledgement, and until then the cid still counts
    // as registered and the order is refused. So the order is repeated, with a fresh tag each
    // time, until it is accepted.
    return Order(central,
                 R"({"cmd":"conn_accept","cid":"11","devid":"d","nid_client":"42","nid_server":"43"})")
               ["err"].asString() == "OK";
  }, ms(10000)));
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionOrdersTest, StopOrdersCloseTheSharingEndLaterUnlessNothingWaitsForIt) {
  // Long enough for the answer to arrive and the count of terminates to be read as 0 before the
  // delayed close comes. A much shorter delay would make the first row depend on timing.
  seams_.timings.stop_close_ms = 1500;
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // Names the same device and node as the last row below, and that is what sets the row apart from
  // the first one: both share from node 42 with nothing waiting, yet this one is closed at once.
  record_->SetComportVirtualName("COM/ttyS3", "42", "COM7");
  struct Case {
    const char* what;
    const char* cid;
    const char* devid;
    const char* nid_server;
    bool waiting;   // the transport waits for its link to be re-made
    bool at_once;   // closed before the answer
  };
  // Node 42 as nid_server means that this session is the sharing end. Only the first row gets the
  // delayed close; the others are each an exception to it: the attaching end, a transport waiting
  // for its link, and a serial port with a virtual name.
  const Case cases[] = {
      {"sharing node", "31", "dev-1", "42", false, false},
      {"attaching node", "32", "dev-2", "43", false, true},
      {"sharing node waiting for a reconnect", "33", "dev-3", "42", true, true},
      {"sharing node of a serial port with a virtual name", "34", "COM/ttyS3", "42", false, true},
  };
  std::vector<std::shared_ptr<dc::FakeTransport>> made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string client = std::string(c.nid_server) == "42" ? "43" : "42";
    Json::Value params = dc::Params(c.devid, c.nid_server, client);
    params["phase"] = "kept";
    // The connection is put straight into the registry, with no link orders before it, and its
    // transport is the scripted one the factory made last. The phase is set to the one the stop
    // order will carry, so that no mismatch is logged.
    ASSERT_TRUE(session_->GetConnections().Add(c.cid, params, nullptr));
    made.push_back(transports_.Last());
    // Both flags must be set before the order is sent, as the stop decides by them. keepdev starts
    // as true so that a change to false can be seen afterwards.
    made.back()->waiting = c.waiting;
    made.back()->keepdev = true;
    const Json::Value answer = Order(
        central, std::string(R"({"cmd":"conn_stop","reason":"drop","phase":"kept","cid":")") +
                     c.cid + R"("})");
    EXPECT_EQ(answer["err"].asString(), "OK");
    // Read straight after the answer without polling: a close that happens at once has to come
    // before the acknowledgement, and a delayed one must not have come yet.
    EXPECT_EQ(made.back()->terminates.load(), c.at_once ? 1 : 0);
    // Only the stop of the waiting transport clears keepdev. In the other three rows it stays
    // true, including the two that are closed at once.
    EXPECT_EQ(made.back()->keepdev.load(), !c.waiting);
  }
  // The delayed close comes, once.
  EXPECT_TRUE(Eventually([&] { return made[0]->terminates.load() == 1; }));
  // A known connection's stop is no "aborted" report (its end is reported as
  // "disconnected" by the connection itself); the phase matched.
  for (const auto& report : Reports(central, "", "conn_info", "cid", "31"))
    EXPECT_EQ(report["st"].asString(), "disconnected");
  // Must stand before the stop of connection 35 below, which logs the first mismatch.
  EXPECT_EQ(LogCount("bad connection phase"), 0u);
  // Another phase is obeyed all the same.
  ASSERT_TRUE(session_->GetConnections().Add("35", dc::Params("dev-5", "43", "42"), nullptr));
  // Connection 35 keeps the phase dc::Params gave it, ph0, as the log line below shows. This node
  // is the attaching end here, so the close comes before the answer and can be read at once.
  EXPECT_EQ(Order(central, R"({"cmd":"conn_stop","cid":"35","phase":"other"})")["err"].asString(),
            "OK");
  EXPECT_EQ(transports_.Last()->terminates.load(), 1);
  EXPECT_EQ(LogCount("bad connection phase (expected ph0, got other)"), 1u);
  // Only a stop for a disconnect forgets the remembered connection.
  for (const char* reason : {"drop", "disconnect"}) {
    SCOPED_TRACE(reason);
    // Remembered anew in each round under the same device and node as the connection below. The
    // stop for drop must leave it in place and the stop for disconnect must remove it.
    record_->AddPendingConnection(Json::Value(Json::objectValue), "dev-6", "43", "lz4", "", true);
    ASSERT_TRUE(session_->GetConnections().Add("36", dc::Params("dev-6", "43", "42"), nullptr));
    EXPECT_EQ(Order(central, std::string(R"({"cmd":"conn_stop","cid":"36","reason":")") + reason +
                                 R"("})")["err"].asString(),
              "OK");
    Json::Value kept;
    EXPECT_EQ(record_->GetPendingConnection("dev-6", "43", kept),
              std::string(reason) != "disconnect");
    // The id is free again once the closed connection has gone.
    ASSERT_TRUE(Eventually([&] { return !session_->GetConnections().GetConnection("36"); }));
  }
}

TEST_F(SessionOrdersTest, AnAttachOrderStartsTheDeviceClientAndIsAnsweredLater) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  record_->SetDeviceLocked("dev-locked", true, false);
  ASSERT_TRUE(session_->GetConnections().Add("41", dc::Params("dev-1", "43", "42"), nullptr));
  // Kept in a variable because transports_.Last() moves on with the next connection added.
  const auto started = transports_.Last();
  Json::Value order;
  ASSERT_TRUE(Core::ParseJson(R"({"cmd":"conn_add_remote","cid":"41","phase":"a1","tag":"add-41"})", order));
  // Sent without Order, which would wait for an acknowledgement that does not come before the
  // device end reports its launch. The tag is chosen here so that its answer can be asked for
  // later.
  ASSERT_TRUE(central.Send(order));
  ASSERT_TRUE(Eventually([&] { return started->launched == "usb-client"; }));
  // No remote device record: no idle time-out.
  EXPECT_EQ(started->launchIdle, 0);
  // The remote device's idle time-out, at most 30 days.
  Json::Value node;
  // The idle time-out on the attaching side comes from what the sharing node lists about its
  // devices, so a listing of node 43 is fed to the node model first. Connection 41 was launched
  // before this, and so without a time-out.
  ASSERT_TRUE(Core::ParseJson(R"({"st":"onl","devs":{
      "dev-30":{"st":"onl","info":{"timeout":30}},
      "dev-big":{"st":"onl","info":{"timeout":99999999}}}})", node));
  std::map<std::string, Json::Value> infos;
  ASSERT_TRUE(session_->GetNodes().ProcessListDevs("43", "", node, infos));
  // A time-out of 30 passes unchanged, while 99999999 is cut to 30 * 24 * 3600 = 2592000 seconds.
  for (const auto& [cid, devid, idle] : {std::tuple<const char*, const char*, int>{"44", "dev-30", 30},
                                         {"45", "dev-big", 2592000}}) {
    SCOPED_TRACE(devid);
    ASSERT_TRUE(session_->GetConnections().Add(cid, dc::Params(devid, "43", "42"), nullptr));
    const auto transport = transports_.Last();
    Json::Value add;
    add["cmd"] = "conn_add_remote";
    add["cid"] = cid;
    add["phase"] = "a";
    add["tag"] = std::string("add-") + cid;
    ASSERT_TRUE(central.Send(add));
    ASSERT_TRUE(Eventually([&] { return transport->launched == "usb-client"; }));
    EXPECT_EQ(transport->launchIdle, idle);
  }
  // The answer waits for the device end's launch report.
  EXPECT_TRUE(central.NextAnswer("add-41", ms(300)).isNull());

  ASSERT_TRUE(session_->GetConnections().Add("42", dc::Params("dev-2", "43", "42"), nullptr));
  // Applies to the transport of connection 42, so it has to come before the next Add, after which
  // Last() is another transport.
  transports_.Last()->acceptLaunch = false;
  // Here this node, 42, is the sharing end of the locked device, so both attaching and sharing
  // over connection 43 are denied.
  ASSERT_TRUE(session_->GetConnections().Add("43", dc::Params("dev-locked", "42", "43"), nullptr));
  struct Case {
    const char* order;
    const char* err;
  };
  // A launch that the transport refuses, cid 42, is answered with the same word as a cid that was
  // never added, 49. These failures are answered at once, unlike the launch of 41, whose answer is
  // still outstanding.
  const Case cases[] = {
      {R"({"cmd":"conn_add_remote","cid":"42","phase":"a2"})", "no_connection_id"},
      {R"({"cmd":"conn_add_remote","cid":"43","phase":"a3"})", "access_denied"},
      {R"({"cmd":"conn_add_remote","cid":"49","phase":"a9"})", "no_connection_id"},
      {R"({"cmd":"conn_share","cid":"43","phase":"s3"})", "access_denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    EXPECT_EQ(Order(central, c.order)["err"].asString(), c.err);
  }
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionOrdersTest, AShareOrderClaimsAPluggedDeviceAndStartsItsServer) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(TwoNodes(central));
  const auto stick = UsbDevice(0x1234, 0x5678, "S1", "Stick");
  const auto taken = UsbDevice(0x1234, 0x5678, "S2", "Taken");
  const auto refused = UsbDevice(0x1234, 0x5678, "S3", "Refused");
  // Makes the three devices known to the session as plugged in. The id dev-absent used below is
  // not among them, which is the reason for its refusal.
  session_->UpdateDevices(Keyed({stick, taken, refused}));
  {
    std::lock_guard<std::mutex> lock(record_->disconnect_timeouts_mutex);
    // The sharing side takes its idle time-out from this map in its own record, by device id, and
    // hands it to the launch as 45. The attaching side takes it from the other node's listing
    // instead.
    record_->disconnect_timeouts[stick->GetDeviceID()] = 45;
  }
  ASSERT_TRUE(session_->GetConnections().Add("61", dc::Params(stick->GetDeviceID(), "42", "43"), nullptr));
  const auto served = transports_.Last();
  Json::Value share;
  ASSERT_TRUE(Core::ParseJson(R"({"cmd":"conn_share","cid":"61","phase":"s1","tag":"share-61"})", share));
  // Two nodes are logged in, so the order names the link it is meant for. The acknowledgement is
  // not awaited here, as it comes only after the launch report.
  ASSERT_TRUE(central.Do("sendto " + own_link_ + " " + Core::JsonCompact(share)));
  ASSERT_TRUE(Eventually([&] { return served->launched == "usb-server"; }));
  EXPECT_EQ(served->launchIdle, 45);
  // The launch has just been seen and the owner is read without polling, so the claim has to be
  // made before the device server is started.
  EXPECT_EQ(SessionImpl::GetDeviceOwner(stick->GetDeviceID()), session_);
  // The answer waits for the device end's launch report.
  EXPECT_TRUE(central.NextAnswer("share-61", ms(300)).isNull());

  // The owner table is shared by the sessions of the process, so a claim for the peer's session
  // blocks this one.
  ASSERT_TRUE(SessionImpl::SetDeviceOwner(taken->GetDeviceID(), peer_.session));
  ASSERT_TRUE(session_->GetConnections().Add("62", dc::Params("dev-absent", "42", "43"), nullptr));
  ASSERT_TRUE(session_->GetConnections().Add("63", dc::Params(taken->GetDeviceID(), "42", "43"), nullptr));
  ASSERT_TRUE(session_->GetConnections().Add("64", dc::Params(refused->GetDeviceID(), "42", "43"), nullptr));
  // Affects connection 64, the last one added. Its device is plugged in and free, so the order
  // gets past the claim and fails at the launch.
  transports_.Last()->acceptLaunch = false;
  struct Case {
    const char* what;
    const char* cid;
    const char* err;
  };
  const Case cases[] = {
      {"not plugged in", "62", "no_device_id"},
      {"shared by another node", "63", "no_device_id"},
      {"device server not started", "64", "internal_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(OrderTo(central, own_link_,
                      std::string(R"({"cmd":"conn_share","phase":"s","cid":")") + c.cid + R"("})")
                  ["err"].asString(),
              c.err);
  }
  EXPECT_TRUE(ServiceLog().Contains("Failed to claim device '" + taken->GetDeviceID() + "'"));
  // The failed claim must leave the present owner in place.
  EXPECT_EQ(SessionImpl::GetDeviceOwner(taken->GetDeviceID()), peer_.session);
  // The claim of a device whose server did not start is given up.
  EXPECT_EQ(SessionImpl::GetDeviceOwner(refused->GetDeviceID()), nullptr);
  // Owners are kept through static functions and not in the fixture, so the test gives back the
  // two claims it leaves standing. The third was already given up when its launch failed.
  SessionImpl::ClearDeviceOwner(stick->GetDeviceID());
  SessionImpl::ClearDeviceOwner(taken->GetDeviceID());
}

TEST_F(SessionOrdersTest, OnlyTheOrdersThatStartALinkMarkTheAccountActive) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  ASSERT_FALSE(StoredActivity());
  // These orders are sent while the mark is still unset, so the order that sets it has to come
  // after the loop. Whether they succeed does not matter here, just that they are answered.
  for (const char* order : {
           R"({"cmd":"conn_udp","cid":"1","devid":"d","nid_server":"43"})",
           R"({"cmd":"chan_udp","chid":"h","udp_addr":"1.2.3.4:5"})",
           R"({"cmd":"conn_stop","cid":"1"})",
           R"({"cmd":"chan_stop","chid":"h"})",
           R"({"cmd":"chan_use","chid":"h","use":"chat"})",
       }) {
    SCOPED_TRACE(order);
    // Waiting for the answer first makes sure that the order has been handled before the stored
    // record is read.
    EXPECT_FALSE(Order(central, order).isNull());
    EXPECT_FALSE(StoredActivity());
  }
  // Marked and saved even when the order is then refused.
  EXPECT_EQ(Order(central, R"({"cmd":"chan_accept","chid":"h","peer_nid":"42"})")["err"].asString(),
            "bad_node");
  // Read without polling, so the record has to be saved before the answer goes out.
  EXPECT_TRUE(StoredActivity());
}

TEST_F(SessionOrdersTest, AStoredActivityMarkIsNotWrittenAgainButAFailedOneIs) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  ASSERT_FALSE(StoredActivity());
  const auto secrets = Settings::Global::def_secret_path();
  const std::string stored = ReadFile(secrets);
  // The order marks the account active but is refused with bad_node, so it can be repeated with
  // the same chid without a registered channel getting in the way.
  auto mark = [&] {
    EXPECT_EQ(Order(central, R"({"cmd":"chan_accept","chid":"h","peer_nid":"42"})")["err"]
                  .asString(),
              "bad_node");
  };
  // A file that is no configuration object takes no record: the save fails.
  std::ofstream(secrets, std::ios::trunc) << "[1]";
  mark();
  // The failed save leaves the file as it was, and the order still got its usual answer.
  EXPECT_EQ(ReadFile(secrets), "[1]");
  // The mark is set in memory now; the next order still has to store it.
  std::ofstream(secrets, std::ios::trunc) << stored;
  // With the old content back, a second order has to save once more. If the mark in memory alone
  // decided, the failed save would never be made good and the next check would find nothing
  // stored.
  mark();
  ASSERT_TRUE(StoredActivity());
  // Stored: further orders leave the file alone (a save replaces it).
  struct stat before {};
  ASSERT_EQ(::stat(secrets.c_str(), &before), 0);
  const std::string written = ReadFile(secrets);
  mark();
  mark();
  struct stat after {};
  ASSERT_EQ(::stat(secrets.c_str(), &after), 0);
  // Content alone would not reveal a save that writes the same data again. As a save replaces the
  // file, a new one would show as another inode number.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadFile(secrets), written);
}

TEST_F(SessionOrdersTest, ConnectingOrdersReachTheConnectorWithTheirAddressesAndRelay) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // A loopback port picked as free, so the attempts fail quickly and without reaching outside the
  // machine.
  const int closed = FreeLoopbackPort();
  const std::string port = std::to_string(closed);
  const std::string address = "127.0.0.1:" + port;
  // Both direct orders carry the same address twice: the connection tries it twice, the channel
  // once. A redid turns the order into a relay attempt, for connections and channels alike.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cmd":"conn_tcp","cid":"21","devid":"d","nid_client":"42","nid_server":"43","tcp_addr":[")" +
           address + R"(",")" + address + R"("]})",
       "direct " + address + " " + address},
      {R"({"cmd":"chan_tcp","chid":"h21","peer_nid":"43","tcp_addr":[")" + address + R"(",")" +
           address + R"("]})",
       "direct " + address},
      {R"({"cmd":"conn_tcp","cid":"22","devid":"d","nid_client":"42","nid_server":"43","redid":"r7","tcp_addr":[")" +
           address + R"("]})",
       "relay " + address},
      {R"({"cmd":"chan_tcp","chid":"h22","peer_nid":"43","redid":"r7","tcp_addr":[")" + address +
           R"("]})",
       "relay " + address},
  };
  for (const auto& [order, expected] : cases) {
    SCOPED_TRACE(order);
    // The record is static and outlives each connector, so it is emptied before each order;
    // otherwise the count of one call below would include earlier rows.
    RecordingTCPConnector::Clear();
    EXPECT_EQ(Order(central, order)["err"].asString(), "OK");
    // Taken without polling: the connector has to be asked before the order is answered with OK.
    const auto calls = RecordingTCPConnector::Taken();
    ASSERT_EQ(calls.size(), 1u);
    const std::string use =
        calls[0].use == Net::TCPConnector::kProxyOnly ? "relay " : "direct ";
    EXPECT_EQ(use + EndpointsText(calls[0].endpoints), expected);
  }
  // Nothing listens there: each attempt ends as a failed link, reported.
  const Json::Value failed = Report(central, "chan_info", "chid", "h21");
  EXPECT_EQ(failed["st"].asString(), "disconnected");
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionOrdersTest, AnOrderToAttachADeviceThisNodeAttachesAlreadyIsRefused) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // Live: 41 attaches node 43's dev-1 here, 45 shares dev-s from here.
  ASSERT_TRUE(session_->GetConnections().Add("41", dc::Params("dev-1", "43", "42"), nullptr));
  // This node is the sharing end of dev-s, so the last row checks that a shared device does not
  // count as an attached one.
  ASSERT_TRUE(session_->GetConnections().Add("45", dc::Params("dev-s", "42", "43"), nullptr));
  struct Case {
    const char* what;
    const char* order;
    const char* err;
  };
  // A refusal needs both the device and its node to match a live attached connection: dev-2 at the
  // same node is accepted. The hole punching row also shows the order of the checks, as no local
  // UDP address is set in this test, which would otherwise end in the plain error.
  const Case live[] = {
      {"accepting", R"({"cmd":"conn_accept","cid":"51","devid":"dev-1","nid_client":"42","nid_server":"43"})",
       "already_connected"},
      {"connecting",
       R"({"cmd":"conn_tcp","cid":"52","devid":"dev-1","nid_client":"42","nid_server":"43","tcp_addr":["127.0.0.1:9"]})",
       "already_connected"},
      {"hole punching", R"({"cmd":"conn_udp","cid":"53","devid":"dev-1","nid_server":"43","phase":"p"})",
       "already_connected"},
      {"another device of that node",
       R"({"cmd":"conn_accept","cid":"54","devid":"dev-2","nid_client":"42","nid_server":"43"})", "OK"},
      {"the sharing side of a shared device",
       R"({"cmd":"conn_accept","cid":"55","devid":"dev-s","nid_client":"43","nid_server":"42"})", "OK"},
  };
  for (const Case& c : live) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Order(central, c.order)["err"].asString(), c.err);
  }
  EXPECT_TRUE(Eventually([] {
    return LogCount("Connection #51 refused: device 'dev-1' at node #43 is attached already by "
                    "connection #41") == 1;
  }));
  // The refused orders must not disturb the connection they collided with.
  EXPECT_TRUE(session_->GetConnections().IsActive("41"));
  // Once the live one is closing, the device may be attached anew.
  ASSERT_TRUE(session_->GetConnections().Close("41"));
  // Sent right after Close, without waiting for connection 41 to leave the registry: a connection
  // that is closing no longer blocks its device.
  EXPECT_EQ(Order(central, R"({"cmd":"conn_accept","cid":"56","devid":"dev-1","nid_client":"42","nid_server":"43"})")
                ["err"].asString(),
            "OK");
  EXPECT_TRUE(central.Lines("BAD").empty());
}

}  // namespace
}  // namespace corvane::testing
