#include "net/https.h"

#include <unistd.h>

#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "core/md5.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "tests/net/connector_fixture.h"
#include "tests/net/log_capture.h"
#include "tests/net/tls_support.h"
#include "tests/support/temp_root.h"
#include "testing/proxies/daemon.h"
#include "testing/proxies/proxies.h"
#include "testing/proxies/scripted_peer.h"

namespace corvane::Net {
namespace {

using testing::LogCapture;

TEST(URLEncode, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b/c~", "a+b%2Fc%7E"},
      {"A-z_0.9", "A-z_0.9"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\n&=+%", 6), "%00%0A%26%3D%2B%25"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URLEncode(c.in), c.out) << c.in;
}

TEST(HTTPSSignature, DigestOfTheValuesInOrderAndTheSalt) {
  const std::string salt = CORVANE_HTTPS_SALT;
  HTTPS::Fields none;
  HTTPS::AddSignature(none);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none.back().first, "token");
  EXPECT_EQ(none.back().second, Core::Tools::Md5::HexDigest(salt));

  HTTPS::Fields fields{{"a", "1"}, {"b", "2"}};
  HTTPS::AddSignature(fields);
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields.back().second, Core::Tools::Md5::HexDigest("12" + salt));

  HTTPS::Fields swapped{{"a", "2"}, {"b", "1"}};
  HTTPS::AddSignature(swapped);
  EXPECT_NE(swapped.back().second, fields.back().second);
  HTTPS::Fields renamed{{"x", "1"}, {"y", "2"}};
  HTTPS::AddSignature(renamed);
  EXPECT_EQ(renamed.back().second, fields.back().second);
}

TEST(HTTPSSignature, Timestamp) {
  const long before = static_cast<long>(std::time(nullptr));
  const long stamp = std::stol(HTTPS::GetTimestamp());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, before + 2);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0F];
  }
  return hex;
}

struct Outcome {
  bool responded = false;
  unsigned int status = 0;
  std::string body;
  std::string error;
  std::string thread;
};

// Runs the request and waits until its worker is gone as well: the worker
// still frees its TLS state after the callback, and a process that ends
// meanwhile would leave that half freed.
Outcome RunRequest(HTTPS::Ptr request) {
  const std::weak_ptr<HTTPS> worker = request;
  auto promise = std::make_shared<std::promise<Outcome>>();
  const bool launched = request->Launch(
      [promise](unsigned int status, const std::string& body) {
        promise->set_value({true, status, body, "", Core::Tools::GetThreadName()});
      },
      [promise](const std::string& text) {
        promise->set_value({false, 0, "", text, Core::Tools::GetThreadName()});
      });
  EXPECT_TRUE(launched);
  if (!launched) return {};
  request.reset();
  auto future = promise->get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no callback within 30 s";
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!worker.expired() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_TRUE(worker.expired()) << "the request's worker is still running";
  return future.get();
}

// The stand-in account server with a certificate for "localhost".
class HTTPSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SSL::Initialize();
    dir_ = new testing::TempDir;
    const testing::Issued authority = testing::TestAuthority();
    testing::Request request;
    request.subject = {{"CN", "localhost"}};
    request.dns_names = {"localhost"};
    const testing::Issued server = testing::Issue(authority, request);
    const std::string cert = testing::WriteTemp(dir_->Path().string(), "server.pem",
                                                server.certificate + authority.certificate);
    const std::string key = testing::WriteTemp(dir_->Path().string(), "server.key", server.key);
    server_ = new testing::PeerProcess({PYTHON3, ACCOUNT_SERVER, "--cert", cert, "--key", key,
                                        "--salt", CORVANE_HTTPS_SALT});
    const std::string line = server_->WaitForLine("PORT ");
    port_ = line.size() > 5 ? line.substr(5) : "";
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == '\r')) port_.pop_back();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_FALSE(port_.empty()) << "the account server did not start";
    LogCapture::Get().Clear();
  }
  static HTTPS::Ptr Post(const std::string& path, HTTPS::Fields fields = {}) {
    return HTTPS::POST("localhost", port_, path, fields);
  }

  testing::TempRoot root_;  // no proxy configured
  static testing::TempDir* dir_;
  static testing::PeerProcess* server_;
  static std::string port_;
};
testing::TempDir* HTTPSTest::dir_ = nullptr;
testing::PeerProcess* HTTPSTest::server_ = nullptr;
std::string HTTPSTest::port_;

TEST_F(HTTPSTest, SignedFormRoundTrips) {
  HTTPS::Fields fields{{"ver", "1"}, {"name", "a b&c"}, {"utf8", "\xC3\xA9t\xC3\xA9"},
                       {"odd", "/~\n=%+"}, {"ver", "again"}};
  fields.emplace_back("timestamp", HTTPS::GetTimestamp());
  HTTPS::AddSignature(fields);
  const Outcome outcome = RunRequest(Post("/nodes/add", fields));
  ASSERT_TRUE(outcome.responded) << outcome.error;
  EXPECT_EQ(outcome.status, 200u) << outcome.body;
  Json::Value reply;
  ASSERT_TRUE(Core::ParseJson(outcome.body, reply)) << outcome.body;
  EXPECT_EQ(reply["err"].asString(), "OK") << outcome.body;
  fields.pop_back();  // the token is checked, not echoed
  ASSERT_EQ(reply["fields"].size(), fields.size());
  Json::ArrayIndex i = 0;
  for (const auto& [name, value] : fields) {
    EXPECT_EQ(reply["fields"][i][0].asString(), name);
    EXPECT_EQ(reply["fields"][i][1].asString(), Hex(value)) << name;
    ++i;
  }
  EXPECT_EQ(outcome.thread, "https:[localhost]:" + port_);
  EXPECT_FALSE(LogCapture::Get().Contains(CORVANE_HTTPS_SALT));
  // A changed value breaks the token.
  HTTPS::Fields forged{{"ver", "1"}, {"timestamp", HTTPS::GetTimestamp()}};
  HTTPS::AddSignature(forged);
  forged.front().second = "2";
  const Outcome refused = RunRequest(Post("/nodes/delete", forged));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_NE(refused.body.find("bad_token"), std::string::npos);
}

TEST_F(HTTPSTest, EmptyFormIsWellFormed) {
  // Content-Length 0, the blank line and CR LF: the server reads it as a form
  // without a token.
  const Outcome outcome = RunRequest(Post("/nodes/add"));
  ASSERT_TRUE(outcome.responded) << outcome.error;
  EXPECT_EQ(outcome.status, 403u);
  EXPECT_NE(outcome.body.find("no_token"), std::string::npos) << outcome.body;
}

TEST_F(HTTPSTest, RepliesAndTheirResults) {
  struct Case {
    const char* path;
    bool responded;
    unsigned int status;
    const char* text;  // body or error text
  } cases[] = {
      {"/test/404", true, 404, "not found"},
      {"/test/twice", true, 500, "abc"},  // a later length overrides
      {"/test/no-length", false, 0, "Returned response doesn't have Content-Length"},
      {"/test/lower-case", false, 0, "Returned response doesn't have Content-Length"},
      {"/test/no-blank", false, 0, "Returned response doesn't have Content-Length"},
      {"/test/chunked", false, 0, "Returned response doesn't have Content-Length"},
      {"/test/icy", false, 0, "Bad HTTP version: ICY"},
      {"/test/half", false, 0, "error"},
      {"/test/huge", false, 0, "Returned response is too large"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = RunRequest(Post(c.path));
    EXPECT_EQ(outcome.responded, c.responded) << c.path << ": " << outcome.error;
    if (c.responded) {
      EXPECT_EQ(outcome.status, c.status) << c.path;
      EXPECT_EQ(outcome.body, c.text) << c.path;
    } else {
      EXPECT_EQ(outcome.error, c.text) << c.path;
    }
  }
  const Outcome largest = RunRequest(Post("/test/largest"));
  ASSERT_TRUE(largest.responded) << largest.error;
  EXPECT_EQ(largest.body.size(), 4u * 1024 * 1024);
}

TEST_F(HTTPSTest, ConnectionAndTlsFailures) {
  const std::string closed = std::to_string(testing::FreeLoopbackPort());
  const Outcome unreachable = RunRequest(HTTPS::POST("localhost", closed, "/nodes/add", {}));
  EXPECT_EQ(unreachable.error, "Failed to connect to: [localhost]:" + closed);
  EXPECT_EQ(unreachable.thread, "https:[localhost]:" + closed);

  // A peer that does not speak TLS.
  testing::ScriptedPeer plain(
      [](int s) { testing::ScriptedPeer::Write(s, "HTTP/1.0 200 OK\r\n\r\n"); });
  const Outcome no_tls = RunRequest(HTTPS::POST("localhost", plain.PortText(), "/nodes/add", {}));
  EXPECT_EQ(no_tls.error, "Failed to create SSL Transport");

  // The certificate names "localhost", not the address.
  const Outcome wrong_name = RunRequest(HTTPS::POST("127.0.0.1", port_, "/nodes/add", {}));
  EXPECT_EQ(wrong_name.error, "Failed to create SSL Transport");
}

TEST_F(HTTPSTest, ThroughTheConfiguredProxy) {
  testing::TempDir proxy_dir;
  testing::ProxyDaemon proxy;
  ASSERT_TRUE(testing::StartTinyproxy(proxy, proxy_dir.Path(), "carol", "pw"));
  testing::ConfigureProxy("http", proxy.port, "carol", "pw");
  HTTPS::Fields fields{{"timestamp", HTTPS::GetTimestamp()}};
  HTTPS::AddSignature(fields);
  const Outcome outcome = RunRequest(Post("/version/info", fields));
  ASSERT_TRUE(outcome.responded) << outcome.error;
  EXPECT_EQ(outcome.status, 200u) << outcome.body;
  EXPECT_TRUE(LogCapture::Get().Contains("Connected via HTTP proxy to '[localhost]:" + port_));

  // A proxy that refuses: the connector's failure reaches the error callback.
  testing::ConfigureProxy("http", proxy.port, "carol", "wrong");
  EXPECT_EQ(RunRequest(Post("/version/info", fields)).error,
            "Failed to connect to: [localhost]:" + port_);
}

TEST_F(HTTPSTest, GivenProxyCredentialsReplaceTheConfiguredOnes) {
  testing::TempDir proxy_dir;
  testing::ProxyDaemon proxy;
  ASSERT_TRUE(testing::StartTinyproxy(proxy, proxy_dir.Path(), "carol", "pw"));
  HTTPS::Fields fields{{"timestamp", HTTPS::GetTimestamp()}};
  HTTPS::AddSignature(fields);
  Json::Value right(Json::objectValue);
  right["enabled"] = true;
  right["user"] = "carol";
  right["passwd"] = "pw";

  // The configured credentials are wrong: the given ones are used instead.
  testing::ConfigureProxy("http", proxy.port, "carol", "wrong");
  auto with_right = Post("/version/info", fields);
  with_right->SetProxyAuth(right);
  const Outcome outcome = RunRequest(std::move(with_right));
  ASSERT_TRUE(outcome.responded) << outcome.error;
  EXPECT_EQ(outcome.status, 200u) << outcome.body;

  // The configured credentials are right, but null was given: none are sent
  // and the proxy refuses.
  testing::ConfigureProxy("http", proxy.port, "carol", "pw");
  auto with_none = Post("/version/info", fields);
  with_none->SetProxyAuth(Json::Value());
  EXPECT_EQ(RunRequest(std::move(with_none)).error, "Failed to connect to: [localhost]:" + port_);
}

TEST_F(HTTPSTest, MalformedRequestsAreNotLaunched) {
  const std::pair<std::string, std::string> bad[] = {
      {"localhost\r\nX: 1", "/nodes/add"}, {"local host", "/nodes/add"}, {"", "/nodes/add"},
      {"localhost", "/nodes/add HTTP/1.0\r\n"}, {"localhost", "nodes/add"}, {"localhost", ""},
  };
  for (const auto& [host, path] : bad) {
    bool called = false;
    EXPECT_FALSE(HTTPS::POST(host, port_, path, {})->Launch(
        [&](unsigned int, const std::string&) { called = true; },
        [&](const std::string&) { called = true; }));
    EXPECT_FALSE(called);
  }
  EXPECT_FALSE(HTTPS::POST("localhost", "0", "/nodes/add", {})->Launch(nullptr, nullptr));
}

}  // namespace
}  // namespace corvane::Net
