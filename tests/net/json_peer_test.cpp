// The message connection against an independent peer (Python: ssl, struct,
// zlib and cbor2) over TLS on loopback.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "net/cbor.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/net/json_link_support.h"
#include "tests/net/log_capture.h"
#include "tests/net/tls_support.h"
#include "tests/support/temp_root.h"

namespace {

using namespace corvane;
namespace support = corvane::testing;
using support::Compact;
using support::LogCapture;
using support::ParseJsonText;

// The certificate and key are handed to the peer process, while the context is for our end of the
// link. Since dir is declared first it is destroyed last, after everything that was made from it.
struct Certificates {
  support::TempDir dir;
  std::string certificate;
  std::string key;
  corvane::SSL::Context context;
};

// One peer process and our connection to it.
class PeerLink {
 public:
  // Start-up goes in steps: the peer reports its port, we connect and create the transport, and
  // the message connection is launched only once the peer reports CONNECTED. Any step that fails
  // returns early and leaves launched_ false, so callers must check Launched() before using the
  // link.
  explicit PeerLink(const Certificates& certificates)
      : peer_({PYTHON3, JSON_PEER_DIR "/json_peer.py", certificates.certificate,
               certificates.key}) {
    const std::string ready = peer_.WaitForLine("READY ");
    if (ready.empty()) return;
    // The number follows the six characters of "READY ", so "READY 40123" gives port 40123.
    const int fd = support::ConnectLoopback(std::stoi(ready.substr(6)));
    if (fd < 0) return;
    auto transport = IO::CreateSSLTransport("json-peer", fd, certificates.context, false);
    // Without a transport the descriptor still belongs to this function and has to be closed here.
    if (!transport) {
      ::close(fd);
      return;
    }
    if (peer_.WaitForLine("CONNECTED").empty()) return;
    launched_ = link_.Launch(std::move(transport), "Peer", "daemon-test-1-");
  }

  bool Launched() const { return launched_; }
  // Valid only after a successful launch, since the pointer is null until then.
  JSON::Connection& Connection() { return *link_.connection; }
  support::Events& Events() { return link_.events; }
  // The line feed ends the command for the peer, which is driven line by line.
  void Tell(const std::string& line) { peer_.WriteInput(line + "\n"); }
  // The next message that reached the peer, with its payload type and length.
  Json::Value NextFrame(int* type = nullptr, size_t* length = nullptr) {
    // For "FRAME 3 2049 {...}" the type starts at 6, the spaces are found at 7 and 12, and the
    // JSON text starts at 13. If no such line comes, the result is null and the outputs keep their
    // old values.
    const std::string line = peer_.WaitForLine("FRAME ");
    if (line.empty()) return Json::Value();
    size_t at = 6;
    const size_t type_end = line.find(' ', at);
    const size_t length_end = line.find(' ', type_end + 1);
    if (type) *type = std::stoi(line.substr(at, type_end - at));
    if (length) *length = std::stoul(line.substr(type_end + 1, length_end - type_end - 1));
    return ParseJsonText(line.substr(length_end + 1));
  }
  std::string WaitForLine(const std::string& prefix,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return peer_.WaitForLine(prefix, timeout);
  }
  const std::string& PeerOutput() const { return peer_.Output(); }

  // A request that the peer answers with OK: the link still works.
  bool RoundTrip(const std::string& name) {
    // The next frame the peer reports is taken to be this request, so earlier frames must already
    // have been read with NextFrame. The name must also be new for this link: WaitForPrefix
    // searches from the first event, and an old response of the same name would satisfy it at
    // once.
    Connection().Request(JSON::Object("cmd", name), support::RecordResponse(Events(), name),
                         support::RecordError(Events(), name));
    const Json::Value request = NextFrame();
    // Copying the whole request carries its tag into the reply, which is how the answer finds its
    // request.
    Json::Value reply = request;
    reply["err"] = "OK";
    Tell("send " + Compact(reply));
    return !Events().WaitForPrefix("response " + name).empty();
  }

 private:
  // Members are destroyed in reverse order, so the connection is terminated before the peer
  // process object goes away.
  support::PeerProcess peer_;
  support::RecordedConnection link_;
  bool launched_ = false;
};

// One set of certificates serves all tests of the suite, while each test starts its own peer
// process through Connect. The pointer stays null when no test authority is available, and SetUp
// then skips the test.
class JsonPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corvane::SSL::Initialize();
    const support::Issued authority = support::TestAuthority();
    if (authority.certificate.empty()) return;
    certificates_ = new Certificates;
    support::Request server;
    server.subject = {{"CN", "json peer"}};
    server.serial = 77;
    const support::Issued issued = support::Issue(authority, server);
    // The peer's file holds its own certificate first and the authority's after it, the order TLS
    // expects in a chain.
    certificates_->certificate = support::WriteTemp(certificates_->dir.Path(), "peer.pem",
                                                    issued.certificate + authority.certificate);
    certificates_->key = support::WriteTemp(certificates_->dir.Path(), "peer.key", issued.key);
    support::Request node;
    node.subject = {{"CN", "node 5"}};
    node.serial = 78;
    // Our identity is issued by the same authority as the peer's, so each end can check the other
    // against one root.
    certificates_->context = corvane::SSL::CreateContext(
        support::Issue(authority, node).Identity(authority.certificate), "", true);
  }
  static void TearDownTestSuite() {
    delete certificates_;
    certificates_ = nullptr;
  }
  void SetUp() override {
    // Captured log lines are shared by the whole process; without clearing, a line from an earlier
    // test could satisfy a later check.
    LogCapture::Get().Clear();
    if (!certificates_) GTEST_SKIP() << "the build compiled in its own authority";
    ASSERT_TRUE(certificates_->context);
  }
  std::unique_ptr<PeerLink> Connect() {
    // The link is returned even when the launch failed, so tests assert Launched() again to stop
    // before using it.
    auto link = std::make_unique<PeerLink>(*certificates_);
    EXPECT_TRUE(link->Launched());
    return link;
  }

  static Certificates* certificates_;
};

Certificates* JsonPeer::certificates_ = nullptr;

// The words are sent in order as the "err" of successive replies to one request, and events lists
// the exact lines they must cause.
struct ReplyCase {
  const char* name;
  bool with_ack;
  std::vector<const char*> words;
  std::vector<std::string> events;
};

TEST_F(JsonPeer, AcknowledgementsAndReplyWordsEndRequestsAsTheySay) {
  // OK ends a request in any letter case, but only upper-case ACK is an acknowledgement: "ack"
  // ends the request as an error. ACK is also an error when the request was made without an
  // acknowledgement callback, and with one it may come more than once.
  const ReplyCase cases[] = {
      {"ack-ok", true, {"ACK", "OK"}, {"ack ack-ok", "response ack-ok"}},
      {"acks-ok", true, {"ACK", "ACK", "ok"}, {"ack acks-ok", "ack acks-ok", "response acks-ok"}},
      {"Ok", false, {"Ok"}, {"response Ok"}},
      {"word", true, {"ACK", "bad_parameter"}, {"ack word", "error word bad_parameter"}},
      {"ack-unwanted", false, {"ACK"}, {"error ack-unwanted ACK"}},
      {"lower-ack", true, {"ack"}, {"error lower-ack ack"}},
  };
  auto link = Connect();
  ASSERT_TRUE(link->Launched());
  // Events pile up over the cases on this one link, so each case compares only the lines from this
  // index on.
  size_t seen = 0;
  for (const auto& c : cases) {
    JSON::Object message("cmd", "connect_remote_dev");
    message["case"] = c.name;
    if (c.with_ack)
      link->Connection().Request(message, support::RecordAck(link->Events(), c.name),
                                 support::RecordResponse(link->Events(), c.name),
                                 support::RecordError(link->Events(), c.name));
    else
      link->Connection().Request(message, support::RecordResponse(link->Events(), c.name),
                                 support::RecordError(link->Events(), c.name));
    const Json::Value request = link->NextFrame();
    ASSERT_EQ(request["case"].asString(), c.name);
    // Tags are the prefix given at launch plus a counter from 0, so the third case must carry
    // "daemon-test-1-2". This holds only while each case makes exactly one request on a fresh
    // link.
    EXPECT_EQ(request["tag"].asString(), "daemon-test-1-" + std::to_string(&c - cases));
    for (const char* word : c.words) {
      Json::Value reply = request;
      reply["err"] = word;
      link->Tell("send " + Compact(reply));
    }
    const auto all = link->Events().WaitFor(seen + c.events.size());
    ASSERT_GE(all.size(), seen + c.events.size()) << c.name;
    EXPECT_EQ(std::vector<std::string>(all.begin() + seen, all.end()), c.events) << c.name;
    seen = all.size();
  }
}

TEST_F(JsonPeer, CommandsOfThePeerReachTheCommandCallbackInAnyPayloadType) {
  auto link = Connect();
  ASSERT_TRUE(link->Launched());
  link->Tell(R"(send {"cmd":"conn_accept","tag":"srv-1","conn_id":7})");
  // The escape is given to the peer as plain ASCII, and the expected line holds the character as
  // its two UTF-8 bytes, C3 A9.
  link->Tell(R"(sendtype 4 {"cmd":"banner","tag":"srv-2","text":"\u00e9"})");
  link->Tell(R"(sendtype 0 {"cmd":"hello","tag":"srv-3","interval":30})");
  const auto events = link->Events().WaitFor(3);
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(command conn_accept srv-1 {"cmd":"conn_accept","conn_id":7,"tag":"srv-1"})",
                        "command banner srv-2 {\"cmd\":\"banner\",\"tag\":\"srv-2\",\"text\":\"\xc3\xa9\"}",
                        R"(command hello srv-3 {"cmd":"hello","interval":30,"tag":"srv-3"})"}));
}

TEST_F(JsonPeer, CborLongerThan2048BytesGoesOutCompressed) {
  auto link = Connect();
  ASSERT_TRUE(link->Launched());
  for (size_t size : {size_t{2048}, size_t{2049}, size_t{100000}}) {
    Json::Value message = JSON::Object("cmd", "big");
    // The "cmd" member and the map byte take 9 bytes, the "pad" name 4 and the text header 3 or 5.
    // For 2048 the search runs from 2016 up to 2032, since 9 + 4 + 3 + 2032 = 2048; for 100000 it
    // ends at 99982.
    for (size_t pad = size - 32; cbor::encode(message).size() != size && pad < size; ++pad)
      message["pad"] = std::string(pad, 'x');
    ASSERT_EQ(cbor::encode(message).size(), size);
    ASSERT_TRUE(link->Connection().Send(message));
    int type = 0;
    size_t length = 0;
    const Json::Value got = link->NextFrame(&type, &length);
    // Equality also shows that Send adds no tag or other member of its own.
    EXPECT_EQ(got, message) << size;
    EXPECT_EQ(type, size > 2048 ? 4 : 3) << size;
    // An uncompressed body is the CBOR form plus its type byte, so 2048 gives 2049. The compressed
    // length depends on zlib and is left unchecked.
    if (type == 3) {
      EXPECT_EQ(length, size + 1);
    }
  }
  // The peer checks every frame it reads against the rules.
  EXPECT_EQ(link->PeerOutput().find("BAD"), std::string::npos) << link->PeerOutput();
}

TEST_F(JsonPeer, KeepAlivesAreAnsweredUntilThisSidePingsAndThenTakenAsPongs) {
  auto link = Connect();
  ASSERT_TRUE(link->Launched());
  link->Tell("keepalive");
  EXPECT_EQ(link->WaitForLine("KEEPALIVE"), "KEEPALIVE");
  link->Tell("pong on");
  // Waiting for DONE makes sure the peer already answers keep-alives when the ping below reaches
  // it.
  EXPECT_EQ(link->WaitForLine("DONE pong"), "DONE pong");
  link->Connection().Ping(std::chrono::seconds(1), true);
  EXPECT_EQ(link->WaitForLine("KEEPALIVE"), "KEEPALIVE");
  // The peer's pong is not answered: the round trip below is the next thing
  // the peer reads.
  ASSERT_TRUE(link->RoundTrip("after-pong"));
  link->Connection().Ping(std::chrono::seconds(0), false);
  EXPECT_TRUE(LogCapture::Get().Contains("Got pong."));
  const std::string& output = link->PeerOutput();
  // The search starts at the first FRAME, the round trip's request, because the KEEPALIVE lines
  // before it are the expected answer and ping.
  EXPECT_EQ(output.find("KEEPALIVE", output.find("FRAME")), std::string::npos) << output;
}

struct BadInputCase {
  const char* name;
  std::vector<std::string> peer_lines;
  const char* log;      // a line that names the fault; null for any
  const char* failure;  // the owner's failure, null for any code
};

TEST_F(JsonPeer, BadFramesFailOnlyTheirOwnLink) {
  // Raw frames are given in hex, with the length word little-endian. In "030000000382" "01" the
  // length is 3: type 3, then an array of two items with only one present. "6400000003a1" promises
  // 100 bytes but delivers two before the close, so the failure code is left open. Type 9 is read
  // as JSON text, which its four bytes are not.
  const BadInputCase cases[] = {
      {"length word 0xFFFFFFF0", {"raw f0ffffff"}, "Frame of 4294967280 bytes refused",
       "failure 74"},
      {"zlib bomb", {"bomb"}, "refused: inflated payload too big", "failure 74"},
      {"10000-deep array", {"deep 10000"}, "refused: nesting too deep", "failure 74"},
      {"truncated CBOR", {"raw 030000000382" "01"}, "CborDecoder failed: incomplete data",
       "failure 74"},
      {"unknown payload type", {"raw 0500000009fffe0001"}, "JsonDecoder failed: JSON parsing error",
       "failure 74"},
      {"truncated frame", {"raw 6400000003a1", "close"}, nullptr, nullptr},
  };
  // This link stays open through all the cases and must still complete a round trip after each bad
  // frame sent on another link.
  auto healthy = Connect();
  ASSERT_TRUE(healthy->Launched());
  for (const auto& c : cases) {
    // Several cases could leave similar lines, so the log must hold only what this case caused.
    LogCapture::Get().Clear();
    auto link = Connect();
    ASSERT_TRUE(link->Launched()) << c.name;
    // The peer says when it has sent each piece, however long making it took;
    // only then does the wait for the failure begin.
    for (const auto& line : c.peer_lines) {
      link->Tell(line);
      // The peer confirms with the command word alone: "raw f0ffffff" is answered by "DONE raw". A
      // line without a space is its own word, because substr then takes everything.
      const std::string word = line.substr(0, line.find(' '));
      if (word != "close") {
        EXPECT_FALSE(link->WaitForLine("DONE " + word, std::chrono::minutes(2)).empty()) << c.name;
      }
    }
    const std::string failure = link->Events().WaitForPrefix("failure", std::chrono::seconds(30));
    if (c.failure) {
      EXPECT_EQ(failure, c.failure) << c.name;
    } else {
      EXPECT_FALSE(failure.empty()) << c.name;
    }
    if (c.log) {
      EXPECT_TRUE(LogCapture::Get().Contains(c.log)) << c.name << LogCapture::Get().All();
    }
    // Nothing of the bad frame reached the owner as a command.
    EXPECT_EQ(link->Events().All(), std::vector<std::string>{failure}) << c.name;
    // Case names differ, so an earlier case's response on this link cannot be mistaken for the new
    // one.
    EXPECT_TRUE(healthy->RoundTrip(c.name)) << c.name;
  }
}

}  // namespace
