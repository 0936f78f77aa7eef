/*
 * Tests how a chat manager treats a channel whose far end the test itself plays, packet by packet.
 * Connect hands one end of a raw pair to the manager and reads the manager's hello, and Handshake,
 * which answers that saved hello, must come after it. From there tests write packets through the
 * raw peer, drive the client side through the manager's Gui calls, and check four outlets: packets
 * read back, events recorded by the delegate, the history, and the captured log. The manager acts
 * on its own receive loop, so checks either poll or first read a packet that proves earlier input
 * was handled. The log capture is shared by the tests of the process, while the rest belongs to
 * one fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/json_text.h"
#include "core/logging.h"
#include "peers/chat_packet.h"
#include "tests/peers/chat_rig.h"
#include "tests/support/capture_writer.h"

namespace corvane::testing {
namespace {

// The writer is created and registered on the first call and is never deleted, so logging can go
// on using it until the process ends. Captured text outlives a single test; call Clear before a
// check that must see fresh lines.
CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* created = new CaptureWriter;
    Core::Logging::AddWriter(created, 0);
    Core::Logging::SetLevel(Core::Logging::kInfo, 0);
    return created;
  }();
  return *writer;
}

// A null proto removes the member altogether, which is not the same request as one carrying a JSON
// null.
Json::Value HelloRequest(const Json::Value& proto) {
  Json::Value hello = chat::MakeHelloRequest("42-7-1-1");
  if (proto.isNull())
    hello.removeMember("proto");
  else
    hello["proto"] = proto;
  return hello;
}

// The parse result is not checked here, so callers must pass valid JSON. Bare values such as 1 or
// true are used as well as arrays.
Json::Value ParseJsonText(const std::string& text) {
  Json::Value value;
  Core::ParseJson(text, value);
  return value;
}

// Node 7's manager with a channel to node 42, whose end the test plays.
class ChatRawPeerTest : public ::testing::Test {
 protected:
  ChatRawPeerTest() : node("7") {
    // Registers the capture before a channel exists, so warnings from the receive loop are caught
    // from the first packet on.
    Log();
    node.delegate.SetNodeStatus("42", "onl");
  }
  // Joins the channel's receive loop, so no callback outlives the node.
  ~ChatRawPeerTest() override {
    if (channel) channel->Shutdown();
  }

  // Takes a new channel over; the manager's hello request is read.
  void Connect() {
    auto [transport, peer] = MakeRawPair();
    // The fixture keeps its own handle beside the manager's, so a test can still ask IsOpen after
    // the manager has dropped the channel, and the destructor can shut it down.
    channel = transport;
    // On a second Connect this destroys the previous raw peer.
    raw = std::move(peer);
    // An ASSERT in a helper returns from the helper alone; the calling test continues with the
    // failure recorded.
    ASSERT_TRUE(node.manager->Channel_HasEstablished("42", channel));
    Json::Value hello;
    ASSERT_TRUE(raw->ReadPacket(hello));
    ASSERT_EQ(hello["cmd"], "chat_hello");
    ASSERT_EQ(hello["proto"], 1);
    // Kept because the response to the manager's hello is built from it. It is renewed with each
    // channel, so build responses after Connect.
    own_hello = hello;
  }
  // Completes the handshake from the peer's side.
  void Handshake() {
    ASSERT_TRUE(raw->WritePacket(chat::MakeHelloResponse(own_hello, "OK")));
    ASSERT_TRUE(raw->WritePacket(HelloRequest(1)));
    Json::Value response;
    ASSERT_TRUE(raw->ReadUntil("chat_hello", response));
    ASSERT_EQ(response["err"], "OK");
    ASSERT_TRUE(WaitFor("ready"));
  }
  // Looks at the last status the delegate was told. After the delegate is cleared, this needs a
  // new report to succeed, unlike WaitForCurrent.
  bool WaitFor(const std::string& status) {
    return WaitUntil([&] { return node.delegate.LastStatus("42") == status; }, {&node.clock});
  }
  // Waits for the chat's current word, reported or not.
  bool WaitForCurrent(const std::string& wanted) {
    return WaitUntil(
        [&] {
          std::string status;
          Json::Value history;
          node.manager->Gui_GetChatHistory("42", status, history);
          return status == wanted;
        },
        {&node.clock});
  }
  // The tag is the same for each message; the mid is what tells them apart.
  Json::Value Message(const std::string& mid, const std::string& text) {
    return chat::MakeChatMsg("42-7-1-9", "42", "7", mid, text);
  }
  // Sends a message and expects its "recv" ack as the next ack.
  void ExpectAcked(const std::string& mid) {
    ASSERT_TRUE(raw->WritePacket(Message(mid, "sentinel")));
    Json::Value ack;
    ASSERT_TRUE(raw->ReadUntil("chat_ack", ack));
    EXPECT_EQ(ack["mid"], mid);
    EXPECT_EQ(ack["st"], "recv");
  }
  Json::Value History() {
    std::string status;
    Json::Value history;
    node.manager->Gui_GetChatHistory("42", status, history);
    return history;
  }
  // Holds one entry per event, not per message: a message whose status changes appears again with
  // its new "st".
  std::vector<Json::Value> MessagesReported() {
    std::vector<Json::Value> out;
    for (const auto& event : node.delegate.Events("message")) out.push_back(event.json);
    return out;
  }

  // Declared first and so destroyed last, after the raw peer and the channel handle are gone.
  ChatNode node;
  IO::Transport::Ptr channel;
  std::unique_ptr<RawPeer> raw;
  Json::Value own_hello;
};

TEST_F(ChatRawPeerTest, TakeOverWritesTheHelloWithATagFromNodesAndTime) {
  Connect();
  // The last part is a running count: the hello takes 1, and the first ack after it carries 2, as
  // the test of incoming messages checks.
  EXPECT_EQ(own_hello["tag"], "7-42-1700000000-1");
  EXPECT_EQ(own_hello["supported"], Json::Value(Json::arrayValue));
  ASSERT_TRUE(WaitFor("handshake"));
}

TEST_F(ChatRawPeerTest, ReceiveChainSkipsWhatItCannotUseAndGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    // With nullptr the case checks just that the loop goes on, not what is logged.
    const char* warning;
  };
  // The explicit size 8 keeps the zero bytes, which would otherwise end the string. The header is
  // two little-endian 32-bit numbers, type 5 and length 12, followed by the 12 bytes it announces.
  const std::string header5 = std::string("\x05\0\0\0\x0c\0\0\0", 8) + std::string(12, 'z');
  auto body = [](uint8_t payload, const std::string& text) {
    std::string packet("\x08\0\0\0\0\0\0\0", 8);
    // The length counts the payload type byte as well as the text: the 8 characters of "[1,2,3]\n"
    // give 9, written as bytes 09 00 00 00.
    const uint32_t length = static_cast<uint32_t>(text.size() + 1);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return packet + std::string(1, static_cast<char>(payload)) + text;
  };
  const Case cases[] = {
      {"type 5, 12-byte body", header5, nullptr},
      {"payload type 1", body(1, R"({"cmd":"chat_msg"})"), "ignored unsupported data type 1 from node 42"},
      {"not JSON", body(0, "no json here"), "failed to parse JSON from node 42"},
      {"array", body(0, "[1,2,3]\n"), "received JSON is not JSON object (from node 42)"},
      {"unknown cmd", body(0, R"({"cmd":"chat_dance"})"), "received unknown command chat_dance from node 42"},
      {"empty chat body", std::string("\x08\0\0\0\0\0\0\0", 8), nullptr},
  };
  Connect();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log().Clear();
    ASSERT_TRUE(raw->WriteBytes(c.bytes));
    // Packets are handled in order, so once this ack arrives the bad packet has been dealt with
    // and its warning can be checked without polling.
    ExpectAcked("m" + std::to_string(++n));
    if (c.warning) {
      EXPECT_TRUE(Log().Contains(c.warning));
    }
  }
}

TEST_F(ChatRawPeerTest, OversizedHeaderRetiresTheChannelWithShutdown) {
  Connect();
  ASSERT_TRUE(WaitFor("handshake"));
  // The length bytes 00 00 20 00 read little-endian as 0x200000, or 2,097,152. No body follows, so
  // the manager has to give up on the header alone.
  ASSERT_TRUE(raw->WriteBytes(std::string("\x08\0\0\0\0\0\x20\0", 8)));
  EXPECT_TRUE(raw->SeesEndOfStream());
  EXPECT_TRUE(WaitFor("idle"));
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_TRUE(Log().Contains("Let's restart the channel"));
}

// The number 1 is accepted, also when written 1.0, but the string "1" and true are not converted.
// A list passes if 1 is reached before an element that is not a number: [2,1] and [1,"x"] pass,
// while ["x",1] fails at its first element.
TEST_F(ChatRawPeerTest, HelloRequestProtocolTable) {
  struct Case {
    const char* name;
    const char* proto;  // JSON text, nullptr for a missing member
    bool accepted;
  } cases[] = {
      {"1", "1", true},          {"2", "2", false},           {"missing", nullptr, false},
      {"[2,1]", "[2,1]", true},  {"[1,\"x\"]", "[1,\"x\"]", true},
      {"[\"x\",1]", "[\"x\",1]", false},                     {"1.0", "1.0", true},
      {"\"1\"", "\"1\"", false}, {"true", "true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.delegate.Clear();
    Connect();
    ASSERT_TRUE(raw->WritePacket(HelloRequest(c.proto ? ParseJsonText(c.proto) : Json::Value())));
    Json::Value response;
    ASSERT_TRUE(raw->ReadUntil("chat_hello", response));
    // The answer carries the tag of the request, not one of the manager's own.
    EXPECT_EQ(response["tag"], "42-7-1-1");
    if (c.accepted) {
      EXPECT_EQ(response["err"], "OK");
      // The delegate's record was cleared for this case, so the manager is asked directly instead
      // of relying on a fresh report.
      EXPECT_TRUE(WaitForCurrent("handshake"));
    } else {
      EXPECT_EQ(response["err"], "not_supported");
      EXPECT_TRUE(WaitForCurrent("wrong_proto"));
    }
  }
}

TEST_F(ChatRawPeerTest, HandshakeCompletesInEitherOrderAndWritesPendingMessages) {
  for (bool ok_first : {true, false}) {
    SCOPED_TRACE(ok_first ? "OK first" : "request first");
    // The second pass needs the old channel gone first; otherwise the chat would still be ready
    // and the message would be sent at once instead of waiting. The wait comes before Clear, which
    // would wipe the "idle" report.
    if (raw) {
      raw->Close();
      ASSERT_TRUE(WaitFor("idle"));
    }
    node.delegate.Clear();
    const std::string mid = ok_first ? "p1" : "p2";
    // False means the message was not sent now; it is still stored and goes out when the handshake
    // completes.
    EXPECT_FALSE(node.manager->Gui_SendMsg("42", mid, "pending text"));
    Connect();
    const Json::Value ok = chat::MakeHelloResponse(own_hello, "OK");
    if (ok_first) {
      ASSERT_TRUE(raw->WritePacket(ok));
    }
    ASSERT_TRUE(raw->WritePacket(HelloRequest(1)));
    if (!ok_first) {
      ASSERT_TRUE(raw->WritePacket(ok));
    }
    Json::Value message;
    ASSERT_TRUE(raw->ReadUntil("chat_msg", message, mid));
    EXPECT_EQ(message["from"]["nid"], "7");
    EXPECT_EQ(message["to"]["nid"], "42");
    EXPECT_EQ(message["body"]["text"], "pending text");
    EXPECT_TRUE(WaitFor("ready"));
    // Acknowledging ends the pending state, so p1 is not due again on the second pass's channel.
    ASSERT_TRUE(raw->WritePacket(chat::MakeMsgAck("", mid, "recv")));
    EXPECT_TRUE(WaitUntil(
        [&] {
          const auto reported = MessagesReported();
          return !reported.empty() && reported.back()["id"] == mid &&
                 reported.back()["st"] == "recv";
        },
        {&node.clock}));
  }
}

TEST_F(ChatRawPeerTest, RefusedResponseEndsTheHandshake) {
  Connect();
  ASSERT_TRUE(raw->WritePacket(chat::MakeHelloResponse(own_hello, "not_supported")));
  EXPECT_TRUE(WaitFor("wrong_proto"));
  // The text is compared literally, spelling included, so it must stay equal to what the manager
  // logs.
  EXPECT_TRUE(Log().Contains("chat hadnshake with node 42 is not ok (not_supported)."));
}

TEST_F(ChatRawPeerTest, IncomingMessagesAreStoredAndAckedOnce) {
  Connect();  // still in the handshake: messages count all the same
  ASSERT_TRUE(raw->WritePacket(Message("a1", "first")));
  Json::Value ack;
  ASSERT_TRUE(raw->ReadUntil("chat_ack", ack));
  EXPECT_EQ(ack["mid"], "a1");
  EXPECT_EQ(ack["st"], "recv");
  EXPECT_EQ(ack["tag"], "7-42-1700000000-2");

  struct Case {
    const char* name;
    Json::Value command;
  };
  Json::Value text_body = Message("b1", "x");
  text_body["body"] = "plain text";
  Json::Value numeric_mid = Message("b2", "x");
  numeric_mid["mid"] = 17;
  Json::Value array_body = Message("b3", "x");
  array_body["body"] = Json::Value(Json::arrayValue);
  // Both foreign cases arrive on node 42's channel for node 7, so an address that is present must
  // match the channel's two ends. Missing addresses are accepted, as b7 shows.
  Json::Value foreign_sender = chat::MakeChatMsg("t", "99", "7", "b4", "x");
  Json::Value foreign_receiver = chat::MakeChatMsg("t", "42", "99", "b5", "x");
  // 65,537 bytes, one more than the limit; a text of exactly 64 KiB is accepted in the test of the
  // text bound.
  Json::Value too_long = Message("b6", std::string(64 * 1024 + 1, 'x'));
  Json::Value no_addresses = Message("b7", "no from or to");
  no_addresses.removeMember("from");
  no_addresses.removeMember("to");
  const Case refused[] = {
      {"repeat", Message("a1", "first again")}, {"body as text", text_body},
      {"mid a number", numeric_mid},            {"body an array", array_body},
      {"other sender", foreign_sender},         {"other receiver", foreign_receiver},
      {"text over 64 KiB", too_long},
  };
  int n = 0;
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(raw->WritePacket(c.command));
    // The sentinels s1 to s7 are acked in turn, which shows that none of the seven refused packets
    // was acked.
    ExpectAcked("s" + std::to_string(++n));
  }
  ASSERT_TRUE(raw->WritePacket(no_addresses));
  ASSERT_TRUE(raw->ReadUntil("chat_ack", ack));
  EXPECT_EQ(ack["mid"], "b7");

  const Json::Value history = History();
  std::vector<std::string> ids;
  for (const auto& message : history) ids.push_back(message["id"].asString());
  std::vector<std::string> expected = {"a1"};
  for (int i = 1; i <= n; ++i) expected.push_back("s" + std::to_string(i));
  expected.push_back("b7");
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(history[0]["text"], "first");
  EXPECT_FALSE(history[0]["mine"].asBool());
  EXPECT_EQ(history[0]["st"], "recv");
  // Nine events for nine stored messages (a1, s1 to s7, b7): a refused message is not reported to
  // the client either.
  EXPECT_TRUE(WaitUntil([&] { return MessagesReported().size() == expected.size(); },
                        {&node.clock}));
  EXPECT_TRUE(Log().Contains("Failed to add message a1 from node 42."));
  EXPECT_TRUE(Log().Contains("Got invalid message from node 42"));
}

TEST_F(ChatRawPeerTest, AcksChangeOnlyKnownOwnMessages) {
  Connect();
  Handshake();
  ASSERT_TRUE(node.manager->Gui_SendMsg("42", "own", "hi"));
  Json::Value message;
  ASSERT_TRUE(raw->ReadUntil("chat_msg", message, "own"));
  ASSERT_TRUE(raw->WritePacket(Message("theirs", "hello")));
  Json::Value ack;
  ASSERT_TRUE(raw->ReadUntil("chat_ack", ack));
  ASSERT_TRUE(WaitUntil([&] { return MessagesReported().size() == 2; }, {&node.clock}));
  const size_t before = 2;

  // Of these five acks, two change something: own goes to "recv" and then to "seen". An unknown
  // mid, the peer's own message and a repeated status must pass without an event.
  ASSERT_TRUE(raw->WritePacket(chat::MakeMsgAck("", "unknown", "seen")));
  ASSERT_TRUE(raw->WritePacket(chat::MakeMsgAck("", "theirs", "seen")));
  ASSERT_TRUE(raw->WritePacket(chat::MakeMsgAck("", "own", "recv")));
  ASSERT_TRUE(raw->WritePacket(chat::MakeMsgAck("", "own", "recv")));  // unchanged
  ASSERT_TRUE(raw->WritePacket(chat::MakeMsgAck("", "own", "seen")));
  ASSERT_TRUE(WaitUntil([&] { return MessagesReported().size() >= before + 2; }, {&node.clock}));
  ExpectAcked("sync");  // everything before it has been handled
  ASSERT_TRUE(WaitUntil([&] { return MessagesReported().size() >= before + 3; }, {&node.clock}));
  const auto reported = MessagesReported();
  // The exact count is what catches a needless event: 2 before, 2 for own and 1 for the sentinel
  // make 5.
  ASSERT_EQ(reported.size(), before + 3);  // own twice, then the sentinel
  EXPECT_EQ(reported[before + 2]["id"], "sync");
  EXPECT_EQ(reported[before]["id"], "own");
  EXPECT_EQ(reported[before + 1]["id"], "own");
  EXPECT_EQ(reported[before + 1]["st"], "seen");
  const Json::Value history = History();
  EXPECT_EQ(history[1]["id"], "theirs");
  EXPECT_EQ(history[1]["st"], "recv");
}

TEST_F(ChatRawPeerTest, ClientAckIsWrittenOnlyWhenItChangesTheStatus) {
  Connect();
  ASSERT_TRUE(raw->WritePacket(Message("t1", "hello")));
  Json::Value ack;
  ASSERT_TRUE(raw->ReadUntil("chat_ack", ack));
  EXPECT_FALSE(node.manager->Gui_OnMsgAck("42", "t1", "seen"));  // not ready yet
  Handshake();
  EXPECT_TRUE(node.manager->Gui_OnMsgAck("42", "t1", "seen"));
  // True says that the chat was ready to take the call, not that an ack was written: the repeat
  // and the unknown mid return it too.
  EXPECT_TRUE(node.manager->Gui_OnMsgAck("42", "t1", "seen"));
  EXPECT_TRUE(node.manager->Gui_OnMsgAck("42", "nope", "seen"));
  ASSERT_TRUE(node.manager->Gui_SendMsg("42", "sync", "after"));
  // ReadPacket is used instead of ReadUntil so that nothing is skipped: exactly one ack may stand
  // before the sync message.
  ASSERT_TRUE(raw->ReadPacket(ack));
  EXPECT_EQ(ack["cmd"], "chat_ack");
  EXPECT_EQ(ack["mid"], "t1");
  EXPECT_EQ(ack["st"], "seen");
  Json::Value next;
  ASSERT_TRUE(raw->ReadPacket(next));
  EXPECT_EQ(next["cmd"], "chat_msg");
  EXPECT_EQ(next["mid"], "sync");
}

TEST_F(ChatRawPeerTest, ActivityEndsAfter60Seconds) {
  Connect();
  ASSERT_TRUE(raw->WritePacket(Message("t1", "hello")));  // stored at 0 s
  Json::Value ack;
  ASSERT_TRUE(raw->ReadUntil("chat_ack", ack));
  node.manager->Terminate();  // channel gone, need_chat cleared; the message stays
  // Time passes while the manager is stopped, and each restart is followed by a one-second step.
  // The two checks therefore fall at 60 s and 61 s, either side of the limit.
  node.clock.AdvanceSeconds(59);
  node.manager->Launch(&node.delegate);
  node.clock.AdvanceSeconds(1);  // the check at 60 s: exactly 60 s old, active
  EXPECT_EQ(node.delegate.LastStatus("42"), "connecting");
  node.manager->Terminate();
  node.manager->Launch(&node.delegate);
  node.clock.AdvanceSeconds(1);  // the check at 61 s: not active any more
  node.clock.AdvanceSeconds(100);
  EXPECT_TRUE(node.delegate.Requests().empty());
  EXPECT_EQ(node.delegate.LastStatus("42"), "idle");
}

TEST_F(ChatRawPeerTest, NodeLeavingKeepsReadyUntilTheChannelBreaks) {
  Connect();
  Handshake();
  node.manager->Session_NodeChangedStatus("42", "off");
  node.clock.AdvanceSeconds(5);
  EXPECT_EQ(node.delegate.LastStatus("42"), "ready");
  raw->Close();
  // The chat ends as "offline" here, where a broken channel to a node still online gives "idle".
  EXPECT_TRUE(WaitFor("offline"));
}

TEST_F(ChatRawPeerTest, TerminateShutsTheChannelAndReportsTheNewStatus) {
  Connect();
  Handshake();
  node.manager->Terminate();
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_TRUE(raw->SeesEndOfStream());
  // The channel is closed by the time Terminate returns, but the status report waits for the
  // clock's pending work.
  node.clock.RunPending();
  EXPECT_EQ(node.delegate.LastStatus("42"), "idle");
}

TEST_F(ChatRawPeerTest, AfterALostAckPendingIsResentAndRepeatsAreRefused) {
  Connect();
  Handshake();
  ASSERT_TRUE(node.manager->Gui_SendMsg("42", "o1", "mine"));
  Json::Value message;
  ASSERT_TRUE(raw->ReadUntil("chat_msg", message, "o1"));  // never acknowledged
  ASSERT_TRUE(raw->WritePacket(Message("r1", "theirs")));
  Json::Value ack;
  ASSERT_TRUE(raw->ReadUntil("chat_ack", ack, "r1"));  // lost with the link
  raw->Close();
  // The old channel must be gone before the next one is connected. The history stays, which is why
  // o1 can be sent again and r1 recognised as a repeat.
  ASSERT_TRUE(WaitForCurrent("idle"));

  Connect();
  Handshake();
  ASSERT_TRUE(raw->ReadUntil("chat_msg", message, "o1"));
  ASSERT_TRUE(raw->WritePacket(Message("r1", "theirs")));
  ExpectAcked("after");  // no second ack of r1 comes first
  EXPECT_TRUE(Log().Contains("Failed to add message r1 from node 42."));
}

TEST_F(ChatRawPeerTest, KeepsTheNewestThousandButNeverPendingOwnOnes) {
  // Sent without a channel, these stay pending and are the oldest entries, so they would be the
  // first to go if trimming went by age alone.
  for (int i = 0; i < 3; ++i)
    ASSERT_FALSE(node.manager->Gui_SendMsg("42", "own" + std::to_string(i), "mine"));
  Connect();
  std::string burst;
  for (int i = 0; i < 2000; ++i)
    burst += chat::EncodePacket(Message("p" + std::to_string(i), "text " + std::to_string(i)));
  // Written from a second thread: the manager acks each one as it reads.
  std::thread writer([&] { raw->WriteBytes(burst); });
  Json::Value ack;
  const bool all_acked = raw->ReadUntil("chat_ack", ack, "p1999");
  // Join before asserting: a failed ASSERT returns from the test, and destroying a thread that is
  // still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(all_acked);
  const Json::Value history = History();
  ASSERT_EQ(history.size(), 1000u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(history[i]["id"], "own" + std::to_string(i));
  // The three own messages leave room for 997 of the peer's, p1003 to p1999.
  EXPECT_EQ(history[3]["id"], "p1003");
  EXPECT_EQ(history[999]["id"], "p1999");
}

TEST_F(ChatRawPeerTest, KeepsAtMostFourMebibytesOfText) {
  Connect();
  const std::string text(64 * 1024, 't');  // 64 of these fill the bound exactly
  std::string burst;
  for (int i = 0; i < 70; ++i) burst += chat::EncodePacket(Message("big" + std::to_string(i), text));
  std::thread writer([&] { raw->WriteBytes(burst); });
  Json::Value ack;
  const bool all_acked = raw->ReadUntil("chat_ack", ack, "big69");
  writer.join();
  ASSERT_TRUE(all_acked);
  const Json::Value history = History();
  ASSERT_EQ(history.size(), 64u);
  // 64 times 65,536 bytes is 4,194,304, so the 70 messages exceed the bound by six and big0 to
  // big5 are dropped.
  EXPECT_EQ(history[0]["id"], "big6");
  EXPECT_EQ(history[63]["id"], "big69");
  // A trimmed message's id leaves the index with it.
  ExpectAcked("big0");
}

}  // namespace
}  // namespace corvane::testing
