// The connection's request table, dispatch and keep-alive, driven byte by
// byte from the far end of a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "core/tools.h"
#include "net/json_connection.h"
#include "net/json_frame.h"
#include "net/json_request.h"
#include "net/transport_impl.h"
#include "tests/support/eventually.h"
#include "tests/support/fd_socket.h"
#include "tests/support/loopback.h"
#include "tests/support/noise_text.h"
#include "tests/net/json_link_support.h"
#include "tests/net/log_capture.h"

namespace {

using namespace corvane;
namespace support = corvane::testing;
using support::Compact;
using support::Events;
using support::LogCapture;
using support::ParseJsonText;

class JsonConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer_fd_ = fds[1];
    // A read of the peer waits for what the link sends, but not for ever.
    ASSERT_TRUE(support::BoundReads(peer_fd_));
    peer_ = std::make_shared<support::FdSocket>("peer", fds[1]);
    ASSERT_TRUE(link_.Launch(IO::Transport::Create(std::make_shared<support::FdSocket>("json", fds[0])),
                             "Test", "t-"));
  }

  void Write(const std::string& bytes) { ASSERT_TRUE(WriteBytes(bytes)); }
  bool WriteBytes(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int error = 0;
      const int put = peer_->Write(bytes.data() + done, bytes.size() - done, &error);
      if (put < 1) return false;
      done += static_cast<size_t>(put);
    }
    return true;
  }
  void WriteMessage(const std::string& json) {
    const auto frame = JSON::Frame::Build(ParseJsonText(json));
    Write(std::string(frame.begin(), frame.end()));
  }
  std::string ReadBytes(size_t count) {
    std::string bytes(count, '\0');
    size_t done = 0;
    while (done < count) {
      int error = 0;
      const int got = peer_->Read(bytes.data() + done, count - done, &error);
      if (got <= 0) return bytes.substr(0, done);
      done += static_cast<size_t>(got);
    }
    return bytes;
  }
  // The next frame at the peer: "keepalive" or the message's compact text.
  std::string ReadFrame() {
    const std::string header = ReadBytes(4);
    if (header.size() != 4) return "eof";
    uint32_t length = 0;
    if (JSON::Frame::ReadHeader(reinterpret_cast<const uint8_t*>(header.data()), length) ==
        JSON::Frame::Header::kKeepAlive)
      return "keepalive";
    const std::string body = ReadBytes(length);
    Json::Value message;
    std::string error;
    if (!JSON::DecodeBody(reinterpret_cast<const uint8_t*>(body.data()), body.size(), message,
                          error))
      return "undecodable: " + error;
    return Compact(message);
  }
  // True when nothing arrives at the peer within a short while.
  bool NothingToRead() {
    char byte;
    return ::recv(peer_fd(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }
  int peer_fd() const { return peer_fd_; }

  // A round trip through the peer: a command is echoed back, so everything
  // the connection read before it has been dispatched once it arrives.
  void Sync(const std::string& marker) {
    WriteMessage(R"({"cmd":"sync","tag":")" + marker + R"("})");
    ASSERT_FALSE(link_.events.WaitForPrefix("command sync " + marker).empty());
  }

  support::RecordedConnection link_;
  std::shared_ptr<IO::Socket> peer_;
  int peer_fd_ = -1;
};

TEST_F(JsonConnection, GeneratesTagsFromThePrefixAndKeepsGivenOnes) {
  JSON::Connection& c = *link_.connection;
  c.Request(ParseJsonText(R"({"cmd":"a"})"), support::RecordResponse(link_.events, "a"), nullptr);
  EXPECT_EQ(ReadFrame(), R"({"cmd":"a","tag":"t-0"})");
  c.Request(ParseJsonText(R"({"cmd":"b","tag":"mine"})"), support::RecordResponse(link_.events, "b"),
            nullptr);
  EXPECT_EQ(ReadFrame(), R"({"cmd":"b","tag":"mine"})");
  // Null and empty containers count as absent.
  c.Request(ParseJsonText(R"({"cmd":"c","tag":[]})"), nullptr, nullptr);
  EXPECT_EQ(ReadFrame(), R"({"cmd":"c","tag":"t-1"})");
  c.Request(ParseJsonText(R"({"cmd":"d","tag":null})"), nullptr, nullptr);
  EXPECT_EQ(ReadFrame(), R"({"cmd":"d","tag":"t-2"})");
  // A tag already pending is refused and nothing is sent.
  c.Request(ParseJsonText(R"({"cmd":"e","tag":"mine"})"), support::RecordResponse(link_.events, "e"),
            nullptr);
  EXPECT_TRUE(LogCapture::Get().Contains("Request with tag 'mine' is already stored"));
  // Only an object can carry a tag: anything else is refused unsent.
  for (const char* bad : {"[1]", "null", "\"text\""})
    c.Request(ParseJsonText(bad), support::RecordResponse(link_.events, "bad"), nullptr);
  EXPECT_EQ(LogCapture::Get().Count("We've got bad request"), 3);
  WriteMessage(R"({"cmd":"b","tag":"mine","err":"OK"})");
  EXPECT_EQ(link_.events.WaitFor(1), std::vector<std::string>{"response b"});
  EXPECT_TRUE(NothingToRead());
}

TEST_F(JsonConnection, OnlyAReplyEndsARequestAndAReplyIsNeverACommand) {
  JSON::Connection& c = *link_.connection;
  c.Request(ParseJsonText(R"({"cmd":"get"})"), support::RecordResponse(link_.events, "get"),
            support::RecordError(link_.events, "get"));
  ASSERT_EQ(ReadFrame(), R"({"cmd":"get","tag":"t-0"})");
  // Without "err" the message is a command of the peer; the request waits on.
  WriteMessage(R"({"cmd":"get","tag":"t-0","x":1})");
  // Replies to nothing: an unknown tag, an empty one, an acknowledgement.
  WriteMessage(R"({"cmd":"get","tag":"t-9","err":"OK"})");
  WriteMessage(R"({"cmd":"get","tag":"","err":"OK"})");
  WriteMessage(R"({"cmd":"get","tag":"t-8","err":"ACK"})");
  WriteMessage(R"({"cmd":"get","tag":"t-0","err":"OK","y":2})");
  const auto events = link_.events.WaitFor(2);
  EXPECT_EQ(events, (std::vector<std::string>{R"(command get t-0 {"cmd":"get","tag":"t-0","x":1})",
                                              "response get"}));
  // The request is gone: a second reply is dropped, not run as a command.
  WriteMessage(R"({"cmd":"get","tag":"t-0","err":"bad"})");
  Sync("s1");
  EXPECT_EQ(link_.events.All().size(), 3u);
  EXPECT_TRUE(LogCapture::Get().Contains("Dropped reply 't-9' with 'OK'"));
  EXPECT_TRUE(LogCapture::Get().Contains("Tag is empty"));
  EXPECT_TRUE(LogCapture::Get().Contains("Failed to ACK packet: 't-8'"));
}

TEST_F(JsonConnection, TerminateEndsPendingRequestsInTagOrderOnTheCallingThread) {
  JSON::Connection& c = *link_.connection;
  std::vector<std::string> ended;
  const auto record = [&ended](const std::string& tag) {
    return [&ended, tag](const std::string& err, const Json::Value& reply) {
      ended.push_back(tag + " " + err + " " + Compact(reply) + " " + Core::Tools::GetThreadName());
    };
  };
  Core::Tools::SetThreadName("terminator");
  for (const char* tag : {"c", "a", "b"}) {
    Json::Value message = ParseJsonText(R"({"cmd":"x"})");
    message["tag"] = tag;
    c.Request(message, [](const Json::Value&) {}, record(tag));
    ReadFrame();
  }
  c.Terminate();
  EXPECT_EQ(ended, (std::vector<std::string>{"a transport is dead {} terminator",
                                             "b transport is dead {} terminator",
                                             "c transport is dead {} terminator"}));
  c.Terminate();
  EXPECT_EQ(ended.size(), 3u);
  // A terminated connection refuses everything quietly.
  c.Request(ParseJsonText(R"({"cmd":"late"})"), [](const Json::Value&) {}, record("late"));
  EXPECT_TRUE(LogCapture::Get().Contains("No more requests: transport is offline."));
  EXPECT_FALSE(c.Send(ParseJsonText(R"({"cmd":"late"})")));
  EXPECT_TRUE(LogCapture::Get().Contains("Aloha! Transport is dead."));
  EXPECT_EQ(ended.size(), 3u);
}

TEST_F(JsonConnection, RefusesToSendWhatThePeerWouldRefuseToRead) {
  // Random bytes stay above the frame limit after compression.
  std::string noise(JSON::Frame::kMaxLength + 1024, '\0');
  uint64_t state = 88172645463325252ULL;
  for (char& byte : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state);
  }
  JSON::Object message("cmd", "huge");
  message["data"] = noise;
  EXPECT_FALSE(link_.connection->Send(message));
  EXPECT_TRUE(LogCapture::Get().Contains("longer than the frame limit"));
  // The link stays usable.
  EXPECT_TRUE(link_.connection->Send(JSON::Object("cmd", "small")));
  EXPECT_EQ(ReadFrame(), R"({"cmd":"small"})");
}

// Requests from many threads at once, answered by the peer as they come,
// while the link is shut down midway: every request ends exactly once, by
// its reply or by "transport is dead", and every frame the peer read was whole.
TEST_F(JsonConnection, ConcurrentRequestsEndExactlyOnceEvenAcrossTerminate) {
  constexpr int kThreads = 6;
  constexpr int kEach = 150;
  std::mutex mutex;
  std::map<std::string, int> ends;
  std::atomic<int> answered{0};
  std::thread echo([&] {
    for (;;) {
      const std::string frame = ReadFrame();
      if (frame == "eof") return;
      Json::Value reply = ParseJsonText(frame);
      ASSERT_TRUE(reply.isObject()) << frame;
      reply["err"] = "OK";
      const auto bytes = JSON::Frame::Build(reply);
      if (!WriteBytes(std::string(bytes.begin(), bytes.end()))) return;
      if (++answered == kThreads * kEach / 2) link_.connection->Terminate();
    }
  });
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = std::to_string(t) + "-" + std::to_string(i);
        JSON::Object message("cmd", "work");
        message["tag"] = name;
        link_.connection->Request(
            message,
            [&, name](const Json::Value&) {
              std::lock_guard<std::mutex> lock(mutex);
              ++ends[name];
            },
            [&, name](const std::string& err, const Json::Value&) {
              std::lock_guard<std::mutex> lock(mutex);
              ends[name] += err == "transport is dead" ? 1 : 1000;
            });
      }
    });
  for (auto& sender : senders) sender.join();
  link_.connection->Terminate();
  ::shutdown(peer_fd(), SHUT_RDWR);
  echo.join();
  link_.loop->PerformSync([] {});  // the callbacks already posted have run
  std::lock_guard<std::mutex> lock(mutex);
  int sent_and_ended = 0;
  for (const auto& [name, count] : ends) {
    EXPECT_EQ(count, 1) << name;
    ++sent_and_ended;
  }
  // Requests refused after the shut-down end without a callback; the rest
  // were all accounted for.
  EXPECT_GE(sent_and_ended, kThreads * kEach / 2);
}

TEST_F(JsonConnection, AnswersPingsUntilItPingsItself) {
  Write(std::string(4, '\0'));
  EXPECT_EQ(ReadFrame(), "keepalive");
  link_.connection->Ping(std::chrono::seconds(60), true);
  EXPECT_EQ(ReadFrame(), "keepalive");
  // From now on a zero-length frame is a pong and is not answered.
  Write(std::string(4, '\0'));
  Sync("after-pong");
  EXPECT_TRUE(LogCapture::Get().Contains("Got pong."));
  EXPECT_TRUE(NothingToRead());
  link_.connection->Ping(std::chrono::seconds(0), false);
}

TEST_F(JsonConnection, FailsWith110WhenPingsGoUnanswered) {
  const auto started = Core::Tools::SteadyTime();
  link_.connection->Ping(std::chrono::seconds(1), false);
  EXPECT_EQ(link_.events.WaitForPrefix("failure", std::chrono::seconds(10)), "failure 110");
  // The first ping goes out after one interval, the time-out three later.
  EXPECT_GE(Core::Tools::SteadyTime() - started, 4000);
  EXPECT_EQ(ReadFrame(), "keepalive");
  // A failed link refuses to send, and tells its owner only once.
  EXPECT_FALSE(link_.connection->Send(ParseJsonText(R"({"cmd":"x"})")));
  link_.connection->Ping(std::chrono::seconds(0), false);
  EXPECT_EQ(link_.events.All(), std::vector<std::string>{"failure 110"});
}

TEST_F(JsonConnection, SlowReaderHoldsUpNeitherTheCallbackLoopNorThePongTimeOut) {
  // The peer reads 4 KiB every 100 ms and never answers a ping.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[4096];
    while (!stop) {
      if (::recv(peer_fd(), buffer, sizeof buffer, MSG_DONTWAIT) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // 1 MiB frames that hardly compress, one after the other.
  std::string noise(1 << 20, 'a');
  uint32_t state = 12345;
  for (char& c : noise) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('!' + (state >> 16) % 90);
  }
  Json::Value big(Json::objectValue);
  big["cmd"] = "bulk";
  big["data"] = noise;
  std::thread sender([&] {
    while (!stop && link_.connection->Send(big)) {
    }
  });

  const auto started = Core::Tools::SteadyTime();
  link_.connection->Ping(std::chrono::seconds(2), false);
  int64_t worst = 0;
  while (link_.events.All().empty() && Core::Tools::SteadyTime() - started < 20000) {
    std::promise<int64_t> ran;
    const int64_t posted = Core::Tools::SteadyTime();
    ASSERT_TRUE(link_.loop->Perform([&ran] { ran.set_value(Core::Tools::SteadyTime()); }));
    worst = std::max(worst, ran.get_future().get() - posted);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const int64_t failed_after = Core::Tools::SteadyTime() - started;
  EXPECT_EQ(link_.events.WaitForPrefix("failure"), "failure 110");
  // First ping after one interval, the time-out three intervals later: 8 s.
  EXPECT_GE(failed_after, 7000);
  EXPECT_LE(failed_after, 10000);
  // Generous against a loaded machine; a loop waiting on the slow write
  // would be stuck for the whole 25 s a frame takes to drain.
  EXPECT_LT(worst, 1000);
  stop = true;
  link_.connection->Terminate();
  sender.join();
  reader.join();
}

// Resident memory of the process in bytes.
long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (!statm) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * ::sysconf(_SC_PAGESIZE);
}

TEST(JsonConnectionMemory, PeersSendingOnlyALongHeaderCostWhatTheySent) {
  constexpr int kPeers = 20;
  struct Link {
    std::shared_ptr<support::FdSocket> peer;
    std::shared_ptr<IO::Transport> transport;
    support::RecordedConnection recorded;
  };
  std::vector<std::unique_ptr<Link>> links;
  for (int i = 0; i < kPeers; ++i) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto link = std::make_unique<Link>();
    link->peer = std::make_shared<support::FdSocket>("peer", fds[1]);
    link->transport = IO::Transport::Create(std::make_shared<support::FdSocket>("json", fds[0]));
    ASSERT_TRUE(link->recorded.Launch(link->transport, "Test", "t-"));
    links.push_back(std::move(link));
  }
  const long before = ResidentBytes();
  // Each announces the longest frame there is, then sends a few bytes of it.
  const uint32_t length = JSON::Frame::kMaxLength;
  const uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                             static_cast<uint8_t>(length >> 16),
                             static_cast<uint8_t>(length >> 24)};
  for (auto& link : links) {
    int error = 0;
    ASSERT_EQ(link->peer->Write(header, sizeof header, &error), 4);
    const std::string some(5000, 'x');
    ASSERT_EQ(link->peer->Write(some.data(), some.size(), &error), 5000);
  }
  for (auto& link : links) {
    auto* impl = dynamic_cast<IO::TransportImpl*>(link->transport.get());
    ASSERT_NE(impl, nullptr);
    // Past its first size once the body's first bytes came.
    const auto until = Core::Tools::SteadyTime() + 10000;
    while (impl->ReceiveBufferCapacity() <= IO::TransportImpl::kRecvInitial &&
           Core::Tools::SteadyTime() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(impl->ReceiveBufferCapacity(), IO::TransportImpl::kRecvInitial);
    EXPECT_LE(impl->ReceiveBufferCapacity(), IO::TransportImpl::kRecvStep);
  }
  EXPECT_LT(ResidentBytes() - before, 20l << 20);
  for (auto& link : links) link->recorded.connection->Terminate();
}

TEST_F(JsonConnection, PeerClosingFailsTheLinkOnceWithItsCode) {
  bool reply = false;
  link_.connection->Request(ParseJsonText(R"({"cmd":"x"})"),
                            [&reply](const Json::Value&) { reply = true; }, nullptr);
  ReadFrame();
  ::shutdown(peer_fd(), SHUT_RDWR);
  const std::string failure = link_.events.WaitForPrefix("failure");
  // The orderly end of the stream, or the socket's own reset.
  EXPECT_TRUE(failure == "failure 104" || failure == "failure 32") << failure;
  link_.connection->Terminate();
  EXPECT_EQ(link_.events.All(), std::vector<std::string>{failure});
  EXPECT_FALSE(reply);
}

TEST_F(JsonConnection, LogsMessagesWithSecretsMaskedButSendsThemWhole) {
  link_.connection->Request(
      ParseJsonText(R"({"cmd":"login","auth":{"user":"u","passwd":"hunter2"}})"), nullptr, nullptr);
  EXPECT_EQ(ReadFrame(), R"({"auth":{"passwd":"hunter2","user":"u"},"cmd":"login","tag":"t-0"})");
  const std::string log = LogCapture::Get().All();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("|JSON:[login]:Test|"), std::string::npos) << log;
  EXPECT_NE(log.find("Sending to Test {t-0}: {"), std::string::npos) << log;
  EXPECT_NE(log.find("\"passwd\":\"*****\""), std::string::npos) << log;

  link_.connection->Response("hello", "h1", "OK", JSON::Object("cmd", "ignored"));
  EXPECT_EQ(ReadFrame(), R"({"cmd":"hello","err":"OK","tag":"h1"})");
  EXPECT_TRUE(LogCapture::Get().Contains("Responding Test {h1} with 'OK'"));
}

TEST_F(JsonConnection, PeerTextWithControlBytesComesOutAsOneLogLine) {
  // A command word and a member that would forge a line of their own.
  Json::Value message(Json::objectValue);
  message["cmd"] = "evil\n\r\x1b[2J\x7f";
  message["note"] = "caf\xc3\xa9";
  const auto frame = JSON::Frame::Build(message);
  Write(std::string(frame.begin(), frame.end()));
  link_.events.WaitForPrefix("command");
  const std::string log = LogCapture::Get().All();
  const size_t at = log.find("Got request from");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t begin = log.rfind('\n', at) + 1;
  const std::string line = log.substr(begin, log.find('\n', at) - begin);
  EXPECT_NE(line.find("|JSON:[evil\\x0A\\x0D\\x1B[2J\\x7F]:Test|"), std::string::npos) << line;
  EXPECT_NE(line.find("caf\xc3\xa9"), std::string::npos) << line;
  for (const char c : line) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f);
}

// The request helpers name the peer in their log lines.
TEST_F(JsonConnection, RequestHelpersLogOutcomesOfRequestsNobodyWaitsFor) {
  JSON::Parameters params("cmd", "banner");
  for (const char* err : {"OK", "bad_parameter"}) {
    ASSERT_TRUE(JSON::SendRequest("client", link_.connection, params, nullptr, nullptr));
    const Json::Value sent = ParseJsonText(ReadFrame());
    Json::Value reply = sent;
    reply["err"] = err;
    reply["token"] = "secret-token";
    WriteMessage(Compact(reply));
  }
  ASSERT_TRUE(JSON::SendRequest("client", link_.connection, params, nullptr, nullptr));
  ReadFrame();
  Sync("s");
  link_.connection->Terminate();
  LogCapture& log = LogCapture::Get();
  EXPECT_TRUE(log.Contains("client's 'banner' request completed successfuly. response: {"));
  EXPECT_TRUE(log.Contains("client's 'banner' request failed with error: bad_parameter"));
  EXPECT_TRUE(log.Contains("client's 'banner' request failed with error: transport is dead"));
  EXPECT_FALSE(log.Contains("secret-token"));
}

TEST(JsonRequestHelpers, WithoutAConnectionLogAndReturnFalse) {
  LogCapture::Get().Clear();
  EXPECT_FALSE(JSON::SendRequest("", nullptr, JSON::Parameters("cmd", "banner"), nullptr, nullptr));
  EXPECT_TRUE(LogCapture::Get().Contains("|No connection to send the command 'banner' to."));
  EXPECT_FALSE(JSON::SendRequest("master", nullptr, JSON::Parameters("cmd", "x"), nullptr, nullptr));
  EXPECT_TRUE(LogCapture::Get().Contains("|No master connection to send the command 'x' to."));
  EXPECT_FALSE(JSON::SendResponse("", nullptr, Json::Value(Json::objectValue), "OK",
                                  JSON::Parameters("a", 1)));
  EXPECT_TRUE(LogCapture::Get().Contains("|No connection to send the answer to command '' to."));
}

TEST_F(JsonConnection, SendResponseCopiesCommandAndTagOfTheRequest) {
  JSON::Parameters params("extra", 5);
  ASSERT_TRUE(JSON::SendResponse("client", link_.connection,
                                 ParseJsonText(R"({"cmd":"set_certificate","tag":"q7","z":0})"),
                                 "OK", params));
  EXPECT_EQ(ReadFrame(), R"({"cmd":"set_certificate","err":"OK","extra":5,"tag":"q7"})");
  EXPECT_FALSE(LogCapture::Get().Contains("Responding"));
}

// Relaunched with a bound on unsent bytes: frames are queued, never waited for.
void QueueFrames(support::RecordedConnection& link, size_t bound) {
  JSON::Connection::LaunchOptions options;
  options.maxUnsentBytes = bound;
  ASSERT_TRUE(link.connection->Launch(support::RecordCommand(link.events),
                                      support::RecordFailure(link.events), link.loop, options));
}

Json::Value Bulk(size_t size) {
  Json::Value message(Json::objectValue);
  message["cmd"] = "bulk";
  message["data"] = support::NoiseText(size, 777);
  return message;
}

TEST_F(JsonConnection, APeerThatReadsNothingIsCutAtItsBoundWithoutHoldingTheSender) {
  constexpr size_t kBound = 1u << 20;
  QueueFrames(link_, kBound);
  const Json::Value frame = Bulk(64u << 10);
  int64_t slowest = 0;
  size_t accepted = 0;
  for (int i = 0; i < 10000; ++i) {
    const int64_t before = Core::Tools::SteadyTime();
    const bool sent = link_.connection->Send(frame);
    slowest = std::max(slowest, Core::Tools::SteadyTime() - before);
    if (!sent) break;
    ++accepted;
  }
  // Past the bound (and what the socket itself took), not sooner, not never.
  EXPECT_GE(accepted * (64u << 10), kBound);
  EXPECT_LT(accepted, 10000u);
  // A send that waited for the peer would wait for ever; this bound only
  // keeps a loaded machine from failing the test.
  EXPECT_LT(slowest, 2000);
  EXPECT_EQ(link_.events.WaitForPrefix("failure"), "failure 105");
  EXPECT_EQ(LogCapture::Get().Count("link cut"), 1);
  EXPECT_FALSE(link_.connection->Send(frame));
  EXPECT_EQ(LogCapture::Get().Count("link cut"), 1);
}

TEST_F(JsonConnection, QueuedFramesGoOutInOrderAndBeforeTerminateClosesTheLink) {
  QueueFrames(link_, 4u << 20);
  for (int i = 0; i < 20; ++i) {
    Json::Value message(Json::objectValue);
    message["cmd"] = "n";
    message["i"] = i;
    ASSERT_TRUE(link_.connection->Send(message));
  }
  link_.connection->Terminate();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadFrame(), R"({"cmd":"n","i":)" + std::to_string(i) + "}");
  EXPECT_EQ(ReadFrame(), "eof");
}

TEST(JsonConnectionLifetime, AFailedLinkStopsPingingSoItsLastOwnerReleasesIt) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto loop = Core::WorkLoop::Create("cb:ping");
  loop->Launch(1);
  support::Events events;
  auto connection = JSON::Connection::Create(
      IO::Transport::Create(std::make_shared<support::FdSocket>("json", fds[0])), "Ping", "p-");
  ASSERT_TRUE(connection->Launch(support::RecordCommand(events), support::RecordFailure(events), loop));
  connection->Ping(std::chrono::seconds(1), true);
  ::shutdown(fds[1], SHUT_RDWR);
  ASSERT_FALSE(events.WaitForPrefix("failure").empty());
  // The owner lets go without Terminate.
  std::weak_ptr<JSON::Connection> weak = connection;
  connection.reset();
  EXPECT_TRUE(support::Eventually([&] { return weak.expired(); }, std::chrono::seconds(15)))
      << "a timer of the failed link keeps it alive";
  loop->Terminate(true);
  ::close(fds[1]);
}

}  // namespace
