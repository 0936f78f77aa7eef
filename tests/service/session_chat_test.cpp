// Channels between two nodes' sessions brokered by scripted orders of the
// stand-in central server, and the chat the session relays over them.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/json_text.h"
#include "tests/service/session_orders_fixture.h"

namespace corvane::testing {
namespace {

// Drives whole sessions against a scripted central server and checks both what that server
// receives and what the chats and local clients see. The two-node tests send a channel order down
// each node's link, get the immediate answer from OrderTo, then poll for the chan_info report that
// follows once the nodes have connected. Where the channel is then put to use as a chat, both ends
// need the order before the test expects them to be ready. The remaining tests use one session and
// call its chat entry points directly, some of them before login has completed. Work finishes on
// other threads, so results are mostly awaited with Eventually or a timed wait instead of being
// read at once.
class SessionChatTest : public SessionOrdersTest {
 protected:
  // A session whose login the server leaves unanswered.
  void CreateUnanswered(CentralStandIn& central) {
    ASSERT_TRUE(central.Started());
    // Set before Create, so that the session's first login already goes unanswered.
    central.Set("login", "none");
    UseServer(central.Port(), FreeLoopbackPort());
    MakeRecord(NodeIdentity("42", kHid, 5001));
    ASSERT_TRUE(Create());
    // Seeing the login arrive proves that the session has connected and is now waiting. The
    // caller's checks therefore run on a live link that is not yet activated, not on one still
    // being set up.
    ASSERT_FALSE(central.NextMessage("login").isNull());
  }
};

// The message `mid` of a chat history; null when it holds none.
Json::Value FindMessage(const Json::Value& history, const std::string& mid) {
  for (const auto& message : history)
    if (message["id"].asString() == mid) return message;
  // A default Json::Value is null, and a member looked up in it reads as an empty string. Callers
  // can therefore poll a field such as "st" before the message exists.
  return {};
}

// The status is compared only when the session knows a chat with `nid`, so an unknown chat gives
// false, not an error. That makes it fit for polling with Eventually.
bool ChatIs(SessionImpl& session, const std::string& nid, const std::string& want) {
  std::string status;
  Json::Value history;
  return session.ControlWantsChatStatusAndHistory(nid, status, history) && status == want;
}

// The call's result is ignored on purpose of polling: if nothing was filled in, the history stays
// null and FindMessage loops over it zero times.
Json::Value History(SessionImpl& session, const std::string& nid) {
  std::string status;
  Json::Value history;
  session.ControlWantsChatStatusAndHistory(nid, status, history);
  return history;
}

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  // EXPECT is used because ASSERT cannot return from a function that yields a value. Malformed
  // text fails the test, but the caller still goes on with whatever was parsed.
  EXPECT_TRUE(Core::ParseJson(text, value)) << text;
  return value;
}

TEST_F(SessionChatTest, ADirectChannelIsReportedByTheConnectingNodeOnlyAndCarriesAChat) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(TwoNodes(central));
  TestClient client_a, client_b;
  // Both clients attach before the first order, so that the chat messages collected at the end of
  // the test cover the whole life of the chat.
  ASSERT_TRUE(client_a.Attach(*session_));
  ASSERT_TRUE(client_b.Attach(*peer_.session));
  // Node 42 waits for the channel, node 43 connects to it.
  EXPECT_EQ(OrderTo(central, own_link_,
                    R"({"cmd":"chan_accept","chid":"h1","peer_nid":"43","peer_crt":"138a","phase":"p1"})")
                ["err"].asString(),
            "OK");
  // Node 43 is given node 42's own port, which makes it the dialling end. Node 42 got its
  // chan_accept first, so it already expects channel h1 when the connection comes in.
  EXPECT_EQ(OrderTo(central, peer_.link,
                    R"({"cmd":"chan_tcp","chid":"h1","peer_nid":"42","peer_crt":"1389","phase":"p1","tcp_addr":["127.0.0.1:)" +
                        std::to_string(own_port_) + R"("]})")["err"].asString(),
            "OK");
  // "OK" acknowledges the order, not the link, so the report has to be awaited. Asserting that the
  // list is not empty also keeps the front() below valid.
  ASSERT_TRUE(Eventually([&] { return !Reports(central, peer_.link, "chan_info", "chid", "h1").empty(); }));
  const Json::Value info = Reports(central, peer_.link, "chan_info", "chid", "h1").front();
  EXPECT_EQ(info["st"].asString(), "connected");
  EXPECT_EQ(info["phase"].asString(), "p1");
  EXPECT_NE(info["tcp_addr"].asString().find(std::to_string(own_port_)), std::string::npos)
      << Core::JsonCompact(info);
  // The accepting end may finish after the connecting end, whose report has already been seen, so
  // this line is polled for while the client's line is checked at once. A count of one for each
  // shows that the two nodes took opposite TLS roles.
  ASSERT_TRUE(Eventually(
      [] { return LogCount("P2P: Channel #h1 established (node is SSL Server).") == 1; }));
  EXPECT_EQ(LogCount("P2P: Channel #h1 established (node is SSL Client)."), 1u);
  // The accepting end of a direct link reports nothing.
  EXPECT_TRUE(Reports(central, own_link_, "chan_info", "chid", "h1").empty());

  for (const std::string& link : {own_link_, peer_.link})
    EXPECT_EQ(OrderTo(central, link, R"({"cmd":"chan_use","chid":"h1","use":"chat","params":{}})")
                  ["err"].asString(),
              "OK");
  // Each session keys a chat by the other node's id: node 42 looks up "43" and node 43 looks up
  // "42".
  ASSERT_TRUE(Eventually([&] { return ChatIs(*session_, "43", "ready"); }));
  ASSERT_TRUE(Eventually([&] { return ChatIs(*peer_.session, "42", "ready"); }));

  EXPECT_TRUE(session_->ControlSendsChatMessage(
      Parsed(R"({"cmd":"chat_msg","nid":"43","mid":"m1","text":"hello from 42"})")));
  ASSERT_TRUE(Eventually([&] { return !FindMessage(History(*peer_.session, "42"), "m1").isNull(); }));
  const Json::Value got = FindMessage(History(*peer_.session, "42"), "m1");
  EXPECT_EQ(got["text"].asString(), "hello from 42");
  EXPECT_FALSE(got["mine"].asBool());
  // The reader's "seen" reaches the writer.
  EXPECT_TRUE(peer_.session->ControlSendsChatAck(
      Parsed(R"({"cmd":"chat_ack","nid":"42","mid":"m1","status":"seen"})")));
  EXPECT_TRUE(Eventually(
      [&] { return FindMessage(History(*session_, "43"), "m1")["st"].asString() == "seen"; }));

  // Each session's clients hear of their own chat, and only of it.
  const auto chat_is = [](const char* nid, const char* status) {
    // The returned lambda outlives this call, so it copies the two pointers. They stay valid
    // because the callers pass string literals.
    return [=](const Json::Value& m) {
      return m["cmd"].asString() == "chat_status" && m["nid"].asString() == nid &&
             m["status"].asString() == status;
    };
  };
  EXPECT_FALSE(client_a.WaitFor(chat_is("43", "ready")).isNull());
  EXPECT_FALSE(client_b.WaitFor(chat_is("42", "ready")).isNull());
  const Json::Value delivered = client_b.WaitFor([](const Json::Value& m) {
    return m["cmd"].asString() == "chat_msg" && m["msg"]["id"].asString() == "m1";
  });
  EXPECT_EQ(delivered["nid"].asString(), "42");
  EXPECT_EQ(delivered["msg"]["text"].asString(), "hello from 42");
  const Json::Value seen = client_a.WaitFor([](const Json::Value& m) {
    return m["cmd"].asString() == "chat_msg" && m["msg"]["st"].asString() == "seen";
  });
  EXPECT_EQ(seen["nid"].asString(), "43");
  EXPECT_EQ(seen["msg"]["id"].asString(), "m1");
  const auto chats_with = [](TestClient& client) {
    std::set<std::string> nids;
    for (const auto& m : client.Got())
      if (m["cmd"].asString().rfind("chat_", 0) == 0) nids.insert(m["nid"].asString());
    return nids;
  };
  EXPECT_EQ(chats_with(client_a), std::set<std::string>{"43"});
  EXPECT_EQ(chats_with(client_b), std::set<std::string>{"42"});
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionChatTest, ARelayedChannelIsReportedByBothNodes) {
  PeerProcess relay({"/usr/bin/python3", CORVANE_RELAY, "--unpaired-ms", "20000"});
  const std::string listening = relay.WaitForLine("listening ");
  // This must stop the test on an empty line, because substr(10) throws when the string is shorter
  // than ten characters.
  ASSERT_FALSE(listening.empty());
  const std::string address = "127.0.0.1:" + listening.substr(10);
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(TwoNodes(central));
  // Both nodes get chan_tcp with the relay's address and the same "redid", and neither gets
  // chan_accept: each end dials out. That is why both are expected to report, unlike the ends of a
  // direct channel.
  EXPECT_EQ(OrderTo(central, own_link_,
                    R"({"cmd":"chan_tcp","chid":"77","peer_nid":"43","peer_crt":"138a","phase":"r1","redid":"5","tcp_addr":[")" +
                        address + R"("]})")["err"].asString(),
            "OK");
  EXPECT_EQ(OrderTo(central, peer_.link,
                    R"({"cmd":"chan_tcp","chid":"77","peer_nid":"42","peer_crt":"1389","phase":"r1","redid":"5","tcp_addr":[")" +
                        address + R"("]})")["err"].asString(),
            "OK");
  for (const std::string& link : {own_link_, peer_.link}) {
    SCOPED_TRACE("link " + link);
    ASSERT_TRUE(Eventually([&] { return !Reports(central, link, "chan_info", "chid", "77").empty(); }));
    const Json::Value info = Reports(central, link, "chan_info", "chid", "77").front();
    EXPECT_EQ(info["st"].asString(), "connected");
    EXPECT_EQ(info["phase"].asString(), "r1");
    EXPECT_FALSE(info["tcp_addr"].asString().empty());
  }
  // Put to use as a chat, the relayed channel carries it.
  for (const std::string& link : {own_link_, peer_.link})
    EXPECT_EQ(OrderTo(central, link, R"({"cmd":"chan_use","chid":"77","use":"chat","params":{}})")
                  ["err"].asString(),
              "OK");
  EXPECT_TRUE(Eventually([&] { return ChatIs(*session_, "43", "ready"); }));
  EXPECT_TRUE(Eventually([&] { return ChatIs(*peer_.session, "42", "ready"); }));
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionChatTest, UDPPrepareStepsAnswerBeforeTheirEndpointAndAPunchedChannelIsReportedByBoth) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(TwoNodes(central));
  // The bytes 7f 00 00 01 are 127.0.0.1. Both sessions get this address before any prepare order,
  // and the endpoints they report are checked for it below.
  constexpr uint32_t kLoopback = 0x7f000001;
  SetLocalUDPAddress(*session_, kLoopback);
  SetLocalUDPAddress(*peer_.session, kLoopback);
  struct Side {
    std::string link, peer, crt;
  };
  // The order of the sides matters: endpoints are collected in the same order and swapped by index
  // later. In hex, 1389 is 5001, the number CreateUnanswered gives node 42's identity, and 138a is
  // one more.
  const Side sides[] = {{own_link_, "43", "138a"}, {peer_.link, "42", "1389"}};
  std::vector<std::string> endpoints;
  for (const Side& side : sides) {
    SCOPED_TRACE("link " + side.link);
    Json::Value order = Parsed(R"({"cmd":"chan_udp_start","chid":"88","phase":"u1"})");
    order["peer_nid"] = side.peer;
    order["peer_crt"] = side.crt;
    const Json::Value answer = OrderTo(central, side.link, Core::JsonCompact(order));
    EXPECT_EQ(answer["err"].asString(), "OK");
    // The answer comes first, the bound endpoint after it.
    ASSERT_TRUE(Eventually([&] { return !Reports(central, side.link, "chan_udp_addr", "chid", "88").empty(); }));
    // The tag picks out the answer to this very order from everything else sent on the link, and
    // the two positions are then compared to prove the sequence.
    const int answered = SentAt(central, side.link, [&](const Json::Value& m) {
      return m.isMember("err") && m["tag"] == answer["tag"];
    });
    const int bound = SentAt(central, side.link, [](const Json::Value& m) {
      return m["cmd"].asString() == "chan_udp_addr";
    });
    // A negative position would satisfy the comparison below by itself, so this first demands that
    // the answer was really found.
    EXPECT_GE(answered, 0);
    EXPECT_LT(answered, bound);
    endpoints.push_back(Reports(central, side.link, "chan_udp_addr", "chid", "88")
                            .front()["udp_addr"].asString());
    EXPECT_EQ(endpoints.back().rfind("127.0.0.1:", 0), 0u) << endpoints.back();
  }
  // A connection's prepare step likewise: "OK", then the endpoint, no second answer.
  const Json::Value prepared = OrderTo(
      central, own_link_,
      R"({"cmd":"conn_udp","cid":"71","devid":"d","nid_server":"42","nid_client":"43","ssl_crt_other":"138a","phase":"c1"})");
  EXPECT_EQ(prepared["err"].asString(), "OK");
  ASSERT_TRUE(Eventually([&] { return !Reports(central, own_link_, "conn_udp_addr", "cid", "71").empty(); }));
  const auto is_answer = [&](const Json::Value& m) {
    return m.isMember("err") && m["tag"] == prepared["tag"];
  };
  EXPECT_LT(SentAt(central, own_link_, is_answer),
            SentAt(central, own_link_,
                   [](const Json::Value& m) { return m["cmd"].asString() == "conn_udp_addr"; }));
  EXPECT_TRUE(central.Lines("BAD").empty());  // a repeated tag would be BAD

  // Runs only after both endpoints are known, since each side needs the other's. With i = 0, node
  // 42 is sent endpoints[1], which node 43 reported; with i = 1 it is the reverse.
  for (size_t i = 0; i < 2; ++i) {
    Json::Value punch = Parsed(R"({"cmd":"chan_udp","chid":"88"})");
    punch["udp_addr"] = endpoints[1 - i];
    EXPECT_EQ(OrderTo(central, sides[i].link, Core::JsonCompact(punch))["err"].asString(), "OK");
  }
  for (const Side& side : sides) {
    SCOPED_TRACE("link " + side.link);
    ASSERT_TRUE(Eventually([&] { return !Reports(central, side.link, "chan_info", "chid", "88").empty(); }));
    const Json::Value info = Reports(central, side.link, "chan_info", "chid", "88").front();
    EXPECT_EQ(info["st"].asString(), "connected");
    EXPECT_EQ(info["phase"].asString(), "u1");
  }
  EXPECT_TRUE(central.Lines("BAD").empty());
}

TEST_F(SessionChatTest, AChatAckLackingAnyOfItsMembersIsDropped) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // Each of the first three lacks one member; the last has an empty "nid", which must count as
  // lacking it.
  for (const char* ack : {R"({"nid":"43","mid":"m1"})", R"({"nid":"43","status":"seen"})",
                          R"({"mid":"m1","status":"seen"})", R"({"nid":"","mid":"m1","status":"seen"})"}) {
    SCOPED_TRACE(ack);
    EXPECT_FALSE(session_->ControlSendsChatAck(Parsed(ack)));
  }
  std::string status;
  Json::Value history;
  // The dropped acknowledgements must not have created a chat with node 43 as a side effect.
  EXPECT_FALSE(session_->ControlWantsChatStatusAndHistory("43", status, history));
}

TEST_F(SessionChatTest, TheChatSeesANodeOfAnotherAccountWithoutDevicesAsDeleted) {
  CentralStandIn central;
  ASSERT_TRUE(central.Started());
  ASSERT_NO_FATAL_FAILURE(Active(central));
  struct Case {
    const char* nid;
    const char* email;  // empty: this account's node
    const char* record;
    const char* status;
  };
  // Nodes 43 and 45 have identical records and differ only in the account email, so that alone
  // turns "onl" into "del".
  const Case cases[] = {
      {"43", "", R"({"st":"onl","devs":{}})", "onl"},
      {"44", "", R"({"st":"off"})", "off"},
      {"45", "other@example.test", R"({"st":"onl","devs":{}})", "del"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nid);
    std::map<std::string, Json::Value> infos;
    ASSERT_TRUE(session_->GetNodes().ProcessListDevs(c.nid, c.email, Parsed(c.record), infos));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nid);
    EXPECT_EQ(session_->ChatWantsNodeStatus(c.nid), c.status);
  }
  // A node the model has never heard of gives an empty status, distinct from "del", and leaves a
  // log line.
  EXPECT_EQ(session_->ChatWantsNodeStatus("47"), "");
  EXPECT_TRUE(ServiceLog().Contains("Chat wants status of node #47"));
}

TEST_F(SessionChatTest, AClientsChatOpenIsAnsweredWithWhatBecameOfIt) {
  CentralStandIn central;
  CreateUnanswered(central);
  // A failed ASSERT inside the helper returns from the helper only, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  // Not logged in: nothing can be opened.
  EXPECT_EQ(session_->ControlWantsToChat(Parsed(R"({"cmd":"chat_open","nid":"43"})")),
            "offline");
  EndSession();

  central.Set("login", "ok");
  ASSERT_NO_FATAL_FAILURE(Active(central));
  // Unanswered, the opening stays under way however slowly the cases run.
  ASSERT_TRUE(central.Set("answer", "off"));
  std::map<std::string, Json::Value> infos;
  ASSERT_TRUE(session_->GetNodes().ProcessListDevs("43", "", Parsed(R"({"st":"onl"})"), infos));
  ASSERT_TRUE(session_->GetNodes().ProcessListDevs("44", "", Parsed(R"({"st":"off"})"), infos));
  ASSERT_TRUE(session_->GetNodes().ProcessListDevs("45", "other@example.test",
                                                    Parsed(R"({"st":"onl","devs":{}})"), infos));
  struct Case {
    const char* nid;
    const char* word;
  };
  // Order matters for the last two: the second "43" meets the opening the first one began. Node 42
  // is this session's own node. Node 45 is online but belongs to another account and has no
  // devices, so it gets the same word as the unknown 47.
  const Case cases[] = {
      {"", "bad_parameter"},      {"42", "bad_node"},       {"47", "node_not_found"},
      {"45", "node_not_found"},   {"44", "node_offline"},   {"43", "OK"},
      // Asked again while the opening runs: still under way.
      {"43", "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nid);
    Json::Value command = Parsed(R"({"cmd":"chat_open"})");
    command["nid"] = c.nid;
    EXPECT_EQ(session_->ControlWantsToChat(command), c.word);
  }
  // Only the node that can chat was asked for, once.
  const Json::Value sent = central.NextMessage("chat_open");
  EXPECT_EQ(sent["nid"].asString(), "43");
  // Passes by running out the wait, which gives a second request, from the repeated "43", time to
  // show up.
  EXPECT_TRUE(central.NextMessage("chat_open", ms(500)).isNull());
}

TEST_F(SessionChatTest, ChatRequestsReachTheServerOnlyWhileActivated) {
  CentralStandIn central;
  CreateUnanswered(central);
  if (HasFatalFailure()) return;
  const Json::Value request = Parsed(R"({"cmd":"chat_open","nid":"43"})");
  // One counter serves all three callbacks, since a refused request must call none of them. It is
  // atomic because callbacks may run on another thread.
  std::atomic<int> answered{0};
  EXPECT_FALSE(session_->ChatRequestsMaster(
      request, [&](const Json::Value&) { ++answered; }, [&](const Json::Value&) { ++answered; },
      [&](const std::string&, const Json::Value&) { ++answered; }));
  EXPECT_TRUE(ServiceLog().Contains("There is no connection to Master or we're inactive."));
  // Waiting here before the counter is read also gives a late callback time to be noticed.
  EXPECT_TRUE(central.QuietFor("RECV", ms(300)));
  EXPECT_EQ(answered.load(), 0);
  EndSession();

  central.Set("login", "ok");
  ASSERT_NO_FATAL_FAILURE(Active(central));
  std::atomic<bool> ok{false};
  EXPECT_TRUE(session_->ChatRequestsMaster(
      request, [](const Json::Value&) {},
      [&](const Json::Value& reply) { ok = reply["err"].asString() == "OK"; },
      [](const std::string&, const Json::Value&) {}));
  const Json::Value sent = central.NextMessage("chat_open");
  EXPECT_EQ(sent["nid"].asString(), "43");
  // The reply callback writes to the local `ok` by reference, so the test waits for it before
  // going on to its end.
  EXPECT_TRUE(Eventually([&] { return ok.load(); }));
  EXPECT_TRUE(ServiceLog().Contains("Chat sends 'chat_open {"));
}

}  // namespace
}  // namespace corvane::testing
