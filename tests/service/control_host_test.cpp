/*
 * Drives the control host through real loopback connections and checks what it answers, whom it
 * takes each client for and which connections it hands over. The fixture starts the host on a free
 * port, and the host's callback queues each hand-over under a mutex for the test thread to wait
 * on. Clients come as root from this process, as another user from a single thread, or as another
 * user from a separate program. Later tests feed the host hand-made TLS links, half-open floods
 * and broken framing. The host's state is static, so the fixture resets its limits and drains
 * pending work around each test.
 */
#include "service/control_host.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/platform.h"
#include "core/settings_global.h"
#include "net/json_frame.h"
#include "net/ssl_context.h"
#include "net/ssl_identity.h"
#include "net/ssl_socket.h"
#include "tests/net/tls_load.h"
#include "tests/net/tls_support.h"
#include "tests/service/control_client.h"
#include "tests/service/service_fixture.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/scoped_group.h"
#include "tests/support/scoped_user.h"

namespace corvane {
namespace {

using Control::Host;
using testing::ControlClient;
using testing::ServiceLog;

// Builds the smallest command, an object whose "cmd" holds the word. Callers add further members
// to it, and ControlClient::Call() adds the tag that its reply is matched by.
Json::Value Command(const std::string& cmd) {
  Json::Value message(Json::objectValue);
  message["cmd"] = cmd;
  return message;
}

// The request signed by the test authority, as the account server would.
std::string Sign(const std::string& request, long serial = 7) {
  // The signing tool is a separate program that works on files, so the request and the certificate
  // pass through a directory of their own. The certificate is read into the returned string before
  // that directory object is destroyed.
  testing::TempDir dir;
  const std::string csr = (dir.Path() / "request.csr").string();
  const std::string out = (dir.Path() / "node.pem").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file. A named stream would still be open, perhaps with unwritten data, when the tool starts
  // reading.
  std::ofstream(csr) << request;
  // A non-zero exit gives an empty string instead of a test failure here, so a caller that depends
  // on the certificate has to check it.
  if (testing::RunProgram({CORVANE_TEST_CA_TOOL, "sign", testing::TestAuthorityDir(), csr, out,
                           std::to_string(serial), "30"}) != 0)
    return {};
  return testing::ReadFile(out);
}

// The email and certificate go in unchecked, so tests can also use this to build requests that the
// host must refuse.
Json::Value SetCertificate(const std::string& email, const std::string& certificate) {
  Json::Value message = Command("set_certificate");
  message["email"] = email;
  message["certificate"] = certificate;
  return message;
}

// Runs a fresh host for each test and records what it hands over. The tests expect connections
// from this process to belong to "root", so the test program has to run as root.
class ControlHostTest : public ::testing::Test, public testing::ServiceRootFixture {
 protected:
  ControlHostTest() {
    // As the service does before its host starts: writes to a peer that has
    // gone (the flood's, the host's) give EPIPE rather than end the process.
    SSL::Initialize();
    // Stored before Setup() because the host listens on this port and the clients below dial the
    // same member.
    port_ = testing::FreeLoopbackPort();
    // Limits belong to the host as a whole and not to one test, so a shortened limit from an
    // earlier test would otherwise still apply here.
    Host::SetLimits(Host::Limits());
    EXPECT_TRUE(Host::Setup("127.0.0.1", std::to_string(port_),
                            [this](Settings::User::Ptr user, JSON::Connection::Ptr connection) {
                              // The host may call this while the test thread is reading the list,
                              // so the entry is added under the lock. A waiter then wakes and
                              // counts the entries again.
                              std::lock_guard<std::mutex> lock(mutex_);
                              handed_.push_back({user, connection});
                              changed_.notify_all();
                            }));
  }
  ~ControlHostTest() override {
    // The order matters: the callback holds a pointer to this fixture, so the host is stopped and
    // its pending connections drained before the mutex and list that the callback uses go away.
    Host::Shutdown();
    // Polls every 10 ms up to 2000 times, about 20 s, and leaves early once nothing is pending.
    // The check after the loop turns a timeout into a test failure.
    for (int i = 0; i < 2000 && Host::PendingCount() != 0; ++i) ::usleep(10000);
    EXPECT_EQ(Host::PendingCount(), 0u);
    Host::SetLimits(Host::Limits());
    std::lock_guard<std::mutex> lock(mutex_);
    // Handed-over connections have no other receiver in these tests, so the fixture ends them
    // itself. An entry may carry no connection, hence the check.
    for (auto& [user, connection] : handed_)
      if (connection) connection->Terminate();
  }

  // One call of the host's callback: the user's record and the connection that came with it.
  // Entries keep the order in which the callback ran.
  struct HandOver {
    Settings::User::Ptr user;
    JSON::Connection::Ptr connection;
  };

  // Waits for a total since the test began, not for new arrivals: after one login, the next
  // hand-over is awaited with a count of 2. Returns false if the total is not reached in time.
  bool WaitHandOvers(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handed_.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can index or loop over it while the host goes on
  // adding entries.
  std::vector<HandOver> HandOvers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
  }

  // A client in the pre-login stage: connected and told "request_login".
  std::unique_ptr<ControlClient> PreLogin(Json::Value* request = nullptr) {
    // Held by pointer because ControlClient cannot be copied or moved. The checks here are EXPECT
    // and not ASSERT since ASSERT works only in functions returning void; after a failure the
    // caller still gets a non-null client.
    auto client = std::make_unique<ControlClient>();
    EXPECT_TRUE(client->Connect(port_));
    Json::Value got = client->WaitForCommand("request_login");
    EXPECT_FALSE(got.isNull());
    if (request) *request = got;
    return client;
  }

  int port_ = 0;
  // Guards handed_, which the host's callback fills and the test thread reads; changed_ is
  // signalled with it held.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<HandOver> handed_;
};

TEST_F(ControlHostTest, RequestLoginCarriesWhatRegistrationNeeds) {
  // Set before either client connects, because it has to come back as "server_error" in the login
  // request checked below.
  Settings::User::SetLogoutReason("root", "bad_version");
  Json::Value first, second;
  auto a = PreLogin(&first);
  auto b = PreLogin(&second);
  EXPECT_EQ(first["name"].asString(), Platform::GetHostname());
  EXPECT_EQ(first["platform"].asString(), Platform::GetSystemType());
  EXPECT_EQ(first["hid"].asString(), Platform::GetSystemHID());
  // With a start position of 0, rfind() can match only at the beginning, so a result of 0 means
  // the text starts with this header.
  EXPECT_EQ(first["csr"].asString().rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  EXPECT_EQ(first["server_error"].asString(), "bad_version");
  // One pending request per user, for every waiting client.
  EXPECT_EQ(second["csr"], first["csr"]);
  EXPECT_TRUE(ServiceLog().Contains("Console user: root"));
  EXPECT_TRUE(HandOvers().empty());
}

TEST_F(ControlHostTest, RequestLoginNamesTheNodeByItsStoredName) {
  Settings::User::Ptr record = Settings::User::Get("root", "");
  {
    // The inner scope drops fields_mutex before Save() is called, so the record is never saved
    // with this thread still holding the lock.
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    record->nodename = "desk";
  }
  record->Save();
  Json::Value request;
  auto client = PreLogin(&request);
  EXPECT_EQ(request["name"].asString(), "desk");
  EXPECT_EQ(request["server_error"].asString(), "");
}

// One row of the proxy test: the settings and login data as JSON text, and the word expected in
// the reply's "err".
struct ProxyCase {
  const char* name;
  const char* settings;
  const char* auth;
  const char* word;
};

// Walks the proxy commands through their life before login: nothing stored, five refused changes,
// one accepted change, then reading it back. The accepted row has to stay last, because after each
// refused row the test expects the store to be still empty.
TEST_F(ControlHostTest, ProxySettingsBeforeLogin) {
  auto client = PreLogin();
  Json::Value nothing = client->Call(Command("get_proxy_settings"));
  EXPECT_EQ(nothing["err"].asString(), "OK");
  // Looking up a missing member of a JSON value also yields null, so isMember() is asked first.
  // Together they show that the host sent the member and sent it as null.
  EXPECT_TRUE(nothing.isMember("settings") && nothing["settings"].isNull());
  EXPECT_TRUE(nothing.isMember("auth") && nothing["auth"].isNull());

  // Each refused row has one thing wrong. The first four break the settings while login data is
  // off; the fifth has good settings but turns login data on with an empty user, which shows that
  // both halves are checked before anything is stored.
  const ProxyCase cases[] = {
      {"bad type", R"({"enabled":true,"type":"ftp","host":"p","port":"8080"})", R"({"enabled":false})",
       "bad_parameter"},
      {"empty host", R"({"enabled":true,"type":"http","host":"","port":"8080"})",
       R"({"enabled":false})", "bad_parameter"},
      {"empty port", R"({"enabled":true,"type":"socks5","host":"p","port":""})",
       R"({"enabled":false})", "bad_parameter"},
      {"no port", R"({"enabled":true,"type":"socks5","host":"p","port":"80x"})",
       R"({"enabled":false})", "bad_parameter"},
      {"empty user", R"({"enabled":true,"type":"http","host":"p","port":"8080"})",
       R"({"enabled":true,"user":"","passwd":"x"})", "bad_parameter"},
      {"valid", R"({"enabled":true,"type":"http","host":"p","port":"8080","dns":true})",
       R"({"enabled":true,"user":"u","passwd":"s3cret"})", "OK"},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value message = Command("set_proxy_settings");
    Core::ParseJson(c.settings, message["settings"]);
    Core::ParseJson(c.auth, message["auth"]);
    EXPECT_EQ(client->Call(message)["err"].asString(), c.word);
    // A refused command must not leave part of itself behind, so the store is read directly and
    // not through the host's own reply.
    if (std::string(c.word) != "OK") {
      EXPECT_EQ(Settings::Global::Get("proxy_settings", ""), "");
    }
  }
  Json::Value stored;
  ASSERT_TRUE(Core::ParseJson(Settings::Global::Get("proxy_settings", ""), stored));
  EXPECT_EQ(stored["host"].asString(), "p");
  Json::Value answer = client->Call(Command("get_proxy_settings"));
  EXPECT_EQ(answer["err"].asString(), "OK");
  EXPECT_EQ(answer["settings"]["type"].asString(), "http");
  EXPECT_EQ(answer["auth"]["user"].asString(), "u");
  // The password sent as "s3cret" must not come back in that form, and the loop below checks that
  // no log line contains it either.
  EXPECT_NE(answer["auth"]["passwd"].asString(), "s3cret");
  for (const auto& line : ServiceLog().Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

// Sends words that do not belong to this stage, among them "request_login", which is the host's
// own message to the client. The proxy query afterwards shows that the same connection still works
// after the errors.
TEST_F(ControlHostTest, OtherCommandsAnswerErrorAndKeepThePreLoginStage) {
  auto client = PreLogin();
  for (const char* cmd : {"get_local_list_dev", "login", "request_login", ""}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(client->Call(Command(cmd))["err"].asString(), "error");
  }
  EXPECT_EQ(client->Call(Command("get_proxy_settings"))["err"].asString(), "OK");
  EXPECT_TRUE(HandOvers().empty());
}

// Follows a whole login: the request is signed, the certificate sent back, the record filled and
// the connection handed over. A second connection of the same user must then skip the login stage.
TEST_F(ControlHostTest, TheSignedRequestLogsTheUserInAndItsNextConnectionIsIdentified) {
  Json::Value request;
  auto client = PreLogin(&request);
  const std::string certificate = Sign(request["csr"].asString());
  ASSERT_FALSE(certificate.empty());
  EXPECT_EQ(client->Call(SetCertificate("a@x", certificate))["err"].asString(), "OK");
  // The reply and the hand-over reach the test by separate ways, so having the reply does not mean
  // that the callback has already run.
  ASSERT_TRUE(WaitHandOvers(1));
  Settings::User::Ptr record = HandOvers()[0].user;
  {
    std::lock_guard<std::mutex> lock(record->fields_mutex);
    EXPECT_EQ(record->title, "root");
    EXPECT_EQ(record->email, "a@x");
    EXPECT_TRUE(SSL::ValidateIdentity(record->ident, true));
    EXPECT_EQ(record->team_nick, "");
  }
  EXPECT_EQ(Settings::User::GetUserInfo("root", "a@x")["email"].asString(), "a@x");

  ControlClient next;
  ASSERT_TRUE(next.Connect(port_));
  // The first hand-over stays in the list, so the second connection brings the total to 2. Its
  // empty command list then shows that it was identified without being sent "request_login".
  ASSERT_TRUE(WaitHandOvers(2));
  EXPECT_TRUE(ServiceLog().Contains("Incomming Control identified as: a@x"));
  EXPECT_TRUE(next.Commands().empty());
  // A new pre-login stage would need a fresh request: the used key is gone.
  for (const auto& line : ServiceLog().Lines())
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(ControlHostTest, AnUnusableCertificateIsRefusedAndNothingIsStored) {
  Json::Value request;
  auto client = PreLogin(&request);
  // Signed at the start but used last: the pending request has to outlive four refused attempts
  // for this certificate to be accepted at the end.
  const std::string good = Sign(request["csr"].asString());
  testing::Request other_key;
  other_key.subject = {{"CN", "node 9"}};
  // Issued by the same test authority but for a different key, so a valid signature alone must not
  // be enough: the certificate also has to fit the key behind the pending request.
  const std::string foreign = testing::Issue(testing::TestAuthority(), other_key).certificate;
  const struct {
    const char* name;
    Json::Value message;
  } cases[] = {
      {"certificate for another key", SetCertificate("a@x", foreign)},
      {"garbage", SetCertificate("a@x", "-----BEGIN CERTIFICATE-----\nAAAA\n")},
      {"empty email", SetCertificate("", good)},
      {"no certificate", SetCertificate("a@x", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->Call(c.message)["err"].asString(), "bad_parameter");
  }
  EXPECT_TRUE(HandOvers().empty());
  // Refusal must leave no user record at all, which is checked before the good certificate is sent
  // and creates one.
  EXPECT_TRUE(Settings::User::GetTitles().empty());
  EXPECT_EQ(client->Call(SetCertificate("a@x", good))["err"].asString(), "OK");
  EXPECT_TRUE(WaitHandOvers(1));
}

// Leaving before login still leads to a hand-over with the user's record, so the receiver hears of
// the client even though its link is already closed.
TEST_F(ControlHostTest, AClientThatClosesDuringPreLoginIsHandedOverClosed) {
  auto client = PreLogin();
  client->Close();
  ASSERT_TRUE(WaitHandOvers(1));
  EXPECT_EQ(HandOvers()[0].user->title, "root");
}

TEST_F(ControlHostTest, ThePreLoginStageIsBounded) {
  Host::Limits limits;
  // Shortens the login stage to 300 ms so that the wait for the close stays brief. It is set
  // before the client connects, and the fixture puts the default back.
  limits.prelogin_ms = 300;
  Host::SetLimits(limits);
  auto client = PreLogin();
  EXPECT_TRUE(client->WaitClosed());
  // A client cut by the time limit is still handed over, unlike one cut by Shutdown() in the next
  // test.
  EXPECT_TRUE(WaitHandOvers(1));
}

TEST_F(ControlHostTest, ShutdownEndsEveryPreLoginWaitWithoutHandOver) {
  auto a = PreLogin();
  auto b = PreLogin();
  // The fixture's destructor calls Shutdown() again after this, so the host has to accept being
  // stopped twice.
  Host::Shutdown();
  EXPECT_TRUE(a->WaitClosed());
  EXPECT_TRUE(b->WaitClosed());
  // The clients may see their links close before the host has finished its own bookkeeping, so the
  // count is polled for up to about 20 s and not read once.
  for (int i = 0; i < 2000 && Host::PendingCount() != 0; ++i) ::usleep(10000);
  EXPECT_EQ(Host::PendingCount(), 0u);
  EXPECT_TRUE(HandOvers().empty());
}

// The outside client offers the one suite this machine's library has for the
// link (ADH-AES256-SHA, or AECDH-AES256-SHA where the library lacks the
// finite-field suites); the service agrees on it.
TEST_F(ControlHostTest, AnOutsideTlsClientNegotiatesTheAnonymousSuite) {
  const std::string suite = testing::LibraryAnonymousSuite();
  ASSERT_NE(suite, "") << "the TLS library offers none of " << SSL::AnonymousSuites();
  testing::PeerProcess client({OPENSSL_PROGRAM, "s_client", "-connect",
                               "127.0.0.1:" + std::to_string(port_), "-tls1_2", "-cipher",
                               testing::LibraryAnonymousCipherArgument(), "-brief",
                               "-no_ign_eof"});
  EXPECT_EQ(client.WaitForLine("Ciphersuite: ", std::chrono::seconds(20)),
            "Ciphersuite: " + suite)
      << client.Output();
  // Past the handshake the pre-login stage begins and "request_login" goes out.
  for (int i = 0; i < 2000 && !ServiceLog().Contains("Failed to identify Incomming Control");
       ++i)
    ::usleep(10000);
  EXPECT_TRUE(ServiceLog().Contains("Failed to identify Incomming Control connection from: "));
  EXPECT_FALSE(ServiceLog().Contains("Failed to perform SSL accept"));
  // Its frame carries the command's word as text (CBOR or JSON alike).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The frame need not end in a newline, so the whole output is searched for the word. The short
  // wait for a line mainly paces the loop, which ends after 20 s at the latest.
  while (client.Output().find("request_login") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    client.WaitForLine("\x01", std::chrono::milliseconds(100));
  EXPECT_NE(client.Output().find("request_login"), std::string::npos)
      << "no request_login from the service\n"
      << client.Output();
}

// Past TLS, a connection whose endpoints name no local user (here a socket
// pair) is told so and closed; nothing else is sent.
TEST_F(ControlHostTest, AConnectionWithoutOwnerIsClosed) {
  int pair[2];
  // A Unix socket pair has no addresses or ports by which an owner could be looked up, which is
  // the condition this test needs.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  SSL::Context context = SSL::CreateContextDH();
  ::SSL* client = nullptr;
  // Each side of a TLS handshake waits for the other's messages, so the client side runs on its
  // own thread while this one accepts. The join below makes the client pointer ready to read.
  std::thread handshake([&] { client = Net::CreateSSL(pair[1], context.get(), false); });
  Net::TLSAcceptor::Accepted accepted;
  accepted.peer = "[0.0.0.0]:0";
  accepted.descriptor = pair[0];
  accepted.transport = IO::CreateSSLTransport(accepted.peer, pair[0], context, true);
  handshake.join();
  ASSERT_TRUE(accepted.transport);
  ASSERT_NE(client, nullptr);
  // Passes the finished link straight to the host, as the acceptor would, so no listening port is
  // involved.
  Host::ClientConnected(std::move(accepted));
  uint8_t header[4];
  ASSERT_EQ(SSL_read(client, header, 4), 4);
  uint32_t length = 0;
  ASSERT_EQ(JSON::Frame::ReadHeader(header, length), JSON::Frame::Header::kBody);
  std::vector<uint8_t> body(length);
  // SSL_read() may return less than was asked for, so the body is gathered piece by piece until
  // the length given in the header is reached.
  for (size_t done = 0; done < length;) {
    const int got = SSL_read(client, body.data() + done, static_cast<int>(length - done));
    ASSERT_GT(got, 0);
    done += static_cast<size_t>(got);
  }
  Json::Value told;
  std::string error;
  ASSERT_TRUE(JSON::DecodeBody(body.data(), body.size(), told, error)) << error;
  EXPECT_EQ(Core::JsonCompact(told), R"({"cmd":"user_unknown"})");
  char byte;
  EXPECT_LE(SSL_read(client, &byte, 1), 0) << "nothing but the end of the stream";
  SSL_free(client);
  ::close(pair[1]);
  EXPECT_TRUE(HandOvers().empty());
  EXPECT_FALSE(ServiceLog().Contains("Console user: root"));
}

// A connection whose TLS ends just after Shutdown is closed, not served.
TEST_F(ControlHostTest, AHandOffAfterShutdownIsClosed) {
  // Stopped first, so the link built below arrives at a host that no longer serves. That is also
  // why the test opens a listener of its own.
  Host::Shutdown();
  int port = 0;
  const int listener = testing::ListenLoopback(port);
  const int outgoing = testing::ConnectLoopback(port);
  const int incoming = testing::AcceptOne(listener);
  ::close(listener);
  ASSERT_GE(incoming, 0);
  SSL::Context context = SSL::CreateContextDH();
  ::SSL* client = nullptr;
  std::thread handshake([&] { client = Net::CreateSSL(outgoing, context.get(), false); });
  Net::TLSAcceptor::Accepted accepted;
  accepted.peer = "late";
  accepted.descriptor = incoming;
  accepted.transport = IO::CreateSSLTransport(accepted.peer, incoming, context, true);
  handshake.join();
  ASSERT_TRUE(accepted.transport);
  ASSERT_NE(client, nullptr);
  Host::ClientConnected(std::move(accepted));
  char byte;
  EXPECT_LE(SSL_read(client, &byte, 1), 0) << "no request_login";
  SSL_free(client);
  ::close(outgoing);
  EXPECT_EQ(Host::PendingCount(), 0u);
  // The peer text "late" set above comes back in the log line, which ties the message to this very
  // link.
  EXPECT_TRUE(ServiceLog().Contains("Control host stopped; late closed"));
}


// Connections that each send a ClientHello and never go on. One the
// service answered and later cut is opened again, so the flood keeps what
// the service lets it hold; one refused at once stays closed, or, with
// `churn`, is opened again as well.
class HalfOpenFlood {
 public:
  // The links are opened here before the thread starts, then belong to the thread, then to the
  // destructor after the join. That order is what lets links_ do without a lock; the counters are
  // atomic because the test reads them while the thread runs.
  HalfOpenFlood(int port, int count, bool churn = false) : port_(port), churn_(churn) {
    for (int i = 0; i < count; ++i) links_.push_back(Open());
    thread_ = std::thread([this] { Run(); });
  }
  ~HalfOpenFlood() {
    stop_ = true;
    thread_.join();
    for (Link& link : links_) Close(link);
  }
  int Reopened() const { return reopened_; }
  int Refused() const { return refused_; }
  // Links the service has answered or refused at least once.
  int Settled() const { return settled_; }

 private:
  // A place in the flood more than a single connection. An fd of -1 means there is no connection
  // now. Reopen() starts "answered" afresh but carries "settled" over.
  struct Link {
    int fd = -1;
    ::SSL* ssl = nullptr;
    bool answered = false;
    bool settled = false;
  };
  Link Open() {
    Link link;
    link.fd = testing::ConnectLoopback(port_);
    if (link.fd < 0) return link;
    ::fcntl(link.fd, F_SETFL, ::fcntl(link.fd, F_GETFL) | O_NONBLOCK);
    // The socket is non-blocking by now, so SSL_connect() returns once it would have to wait for
    // the server, leaving the handshake half done.
    link.ssl = SSL_new(context_.get());
    SSL_set_fd(link.ssl, link.fd);
    SSL_connect(link.ssl);  // writes the ClientHello, then wants to read
    return link;
  }
  static void Close(Link& link) {
    // The TLS object is freed before the descriptor it uses is closed. The reset afterwards makes
    // a second Close() harmless, as when the destructor meets a link that Run() has already
    // closed.
    if (link.ssl) SSL_free(link.ssl);
    if (link.fd >= 0) ::close(link.fd);
    link = Link();
  }
  void Run() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (Link& link : links_) {
        if (stop_) break;
        if (link.fd < 0) {
          if (churn_) Reopen(link);  // its last connect failed
          continue;
        }
        char bytes[4096];
        // Reads beneath TLS, so the server's bytes are taken off the socket and the handshake can
        // never go on. The call only tells whether the service has answered, is silent or has
        // ended the link.
        const ssize_t got = ::recv(link.fd, bytes, sizeof bytes, 0);
        if (got > 0 && !link.answered) {
          link.answered = true;  // and never read on
          Settle(link);
        }
        // Past this line the link has ended, by end of stream or by an error. With earlier bytes
        // it counts as cut; without them it counts as refused.
        if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
        Settle(link);
        if (link.answered) {
          ++reopened_;
          Reopen(link);
        } else {
          ++refused_;
          if (churn_)
            Reopen(link);
          else
            Close(link);
        }
      }
    }
  }
  void Settle(Link& link) {
    // Counts each place once however often it is opened. With churn on, a link refused three times
    // adds 3 to refused_ but 1 to settled_.
    if (!link.settled) ++settled_;
    link.settled = true;
  }
  void Reopen(Link& link) {
    // Saved first because Close() resets the whole link; without it each new connection would be
    // counted as settled again.
    const bool settled = link.settled;
    Close(link);
    link = Open();
    link.settled = settled;
  }

  const int port_;
  const bool churn_;
  SSL::Context context_ = SSL::CreateContextDH();
  std::vector<Link> links_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reopened_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> settled_{0};
  std::thread thread_;
};

// Runs as another user for its lifetime: a socket this thread makes is that
// user's. Only the calling thread changes (the raw system call, not the
// process-wide wrapper).
class ThreadAsUser {
 public:
  ThreadAsUser(uid_t uid, gid_t gid) {
    // Passing -1 leaves the real and saved ids alone, so only the effective ones change and the
    // saved root id allows the way back. The group goes first, because after giving up the root
    // user id the thread could no longer change it; the destructor undoes the two in reverse.
    ok_ = ::syscall(SYS_setresgid, -1, gid, -1) == 0 && ::syscall(SYS_setresuid, -1, uid, -1) == 0;
  }
  ~ThreadAsUser() {
    ::syscall(SYS_setresuid, -1, 0, -1);
    ::syscall(SYS_setresgid, -1, 0, -1);
  }
  bool Ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Connections that open and send nothing hold no hand-off and count against
// their own user only: another user's client behind 64 of root's gets its
// pre-login request long before their TLS deadline, and root's own once they
// are cut as silent.
TEST_F(ControlHostTest, SilentConnectionsDoNotStarveAClient) {
  testing::ScopedUser other;
  ASSERT_TRUE(other.Made());
  testing::SilentFlood flood(port_, 64, false);
  auto theirs = std::make_unique<ControlClient>();
  {
    // The other identity is needed just while the socket is made. The scope then returns the
    // thread to root before the wait.
    ThreadAsUser as(other.Uid(), other.Gid());
    ASSERT_TRUE(as.Ok());
    ASSERT_TRUE(theirs->Connect(port_));
  }
  // Half the 30 s a handshake may take.
  EXPECT_FALSE(theirs->WaitForCommand("request_login", std::chrono::seconds(15)).isNull());
  auto mine = std::make_unique<ControlClient>();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Root's own connection may be turned away while its silent ones still fill its share, so it is
  // tried again every 200 ms for up to 15 s, with a new client each time.
  while (!mine->Connect(port_) && std::chrono::steady_clock::now() < until) {
    mine = std::make_unique<ControlClient>();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(mine->WaitForCommand("request_login", std::chrono::seconds(15)).isNull());
}

// Root keeps 1,100 connections that each send a ClientHello and stall,
// opening each one again as the service refuses or cuts it. A client of a
// fresh user that connects every 0.5 s gets its pre-login request about as
// soon as the same client does without the flood, both measured here: one
// user's churn never holds up the accepts of another.
TEST_F(ControlHostTest, OneUsersConnectionChurnHoldsUpNoOtherUser) {
  using Clock = std::chrono::steady_clock;
  testing::ScopedUser other;
  ASSERT_TRUE(other.Made());
  const auto connect_as_other = [&](ControlClient& client) {
    ThreadAsUser as(other.Uid(), other.Gid());
    return as.Ok() && client.Connect(port_);
  };
  {
    // The user's first pre-login makes its key pair: a cost of its own.
    ControlClient first;
    ASSERT_TRUE(connect_as_other(first));
    ASSERT_FALSE(first.WaitForCommand("request_login").isNull());
  }
  constexpr auto kSpan = std::chrono::seconds(20);
  // The median time to "request_login" of tries every 0.5 s for `kSpan`.
  const auto median_of_tries = [&](const char* phase) {
    // The loop runs at least once, so there is a middle element to take. Each time covers the
    // connect, the handshake and the wait for the request.
    std::vector<Clock::duration> took;
    const auto until = Clock::now() + kSpan;
    while (Clock::now() < until) {
      auto client = std::make_unique<ControlClient>();
      const auto start = Clock::now();
      EXPECT_TRUE(connect_as_other(*client)) << phase << " try " << took.size();
      EXPECT_FALSE(client->WaitForCommand("request_login", std::chrono::seconds(20)).isNull())
          << phase << " try " << took.size();
      took.push_back(Clock::now() - start);
      client->Close();
      // Counted from the start of the try, which keeps the pace at two a second. A try that took
      // longer than 0.5 s is followed by the next at once.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    }
    std::sort(took.begin(), took.end());
    const double median = std::chrono::duration<double>(took[took.size() / 2]).count();
    std::printf("%s: %zu tries, median %.3f s, slowest %.3f s\n", phase, took.size(), median,
                std::chrono::duration<double>(took.back()).count());
    return median;
  };
  const double quiet = median_of_tries("without the flood");
  HalfOpenFlood flood(port_, 1100, true);
  // Every link has been answered or refused once: the flood is in full swing.
  for (int i = 0; i < 1200 && flood.Settled() < 1100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(flood.Settled(), 1100);
  // Taken after the flood has built up, so the count checked at the end covers refusals during the
  // measured span alone.
  const int refused_before = flood.Refused();
  const double flooded = median_of_tries("during the flood");
  std::printf("the flood: %d refused and opened again, %d cut and opened again\n",
              flood.Refused() - refused_before, flood.Reopened());
  // Compares the two medians and not a fixed time, so a slow machine does not fail by itself: 0.10
  // s quiet and 0.45 s flooded differ by 0.35 s and pass.
  EXPECT_LT(flooded - quiet, 0.5) << "median " << flooded << " s against " << quiet << " s";
  // Root's handshakes past its cap were refused at once and opened again all
  // along, those admitted cut at the ClientHello bound.
  EXPECT_GE(flood.Refused() - refused_before, 1000);
  EXPECT_GT(flood.Reopened(), 0);
  EXPECT_TRUE(ServiceLog().Contains("unfinished handshakes of 'root'"));
}

// A client program run under another local user's ids.
class OtherUserClient {
 public:
  // The program is started through setpriv, so the whole process carries the other user's ids, and
  // --clear-groups keeps it from inheriting root's extra groups.
  OtherUserClient(uid_t uid, gid_t gid, int port)
      : process_({"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                  "--regid=" + std::to_string(gid), "--clear-groups", CONTROL_CLIENT_PROGRAM,
                  std::to_string(port)}) {}
  Json::Value WaitForRequestLogin() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = process_.WaitForLine("COMMAND ", std::chrono::seconds(1));
      if (line.empty()) continue;
      Json::Value value;
      // The prefix "COMMAND " is 8 characters long, and the JSON text follows it. Other commands
      // are passed over, and the result is null if none fits within 20 s.
      if (Core::ParseJson(line.substr(8), value) && value["cmd"].asString() == "request_login")
        return value;
    }
    return Json::Value();
  }
  Json::Value Call(const Json::Value& message) {
    // The program reads one command per line, so the JSON has to be compact, without line breaks.
    // Reply lines carry no mark of which call they answer, so calls are made one at a time.
    process_.WriteInput("call " + Core::JsonCompact(message) + "\n");
    const std::string line = process_.WaitForLine("REPLY ", std::chrono::seconds(20));
    Json::Value value;
    if (!line.empty()) Core::ParseJson(line.substr(6), value);
    // Stays null when no reply came. Its "err" then reads as an empty string, so the caller's
    // comparison fails instead of the test breaking off.
    return value;
  }
  std::string WaitForEnd() { return process_.WaitForLine("CLOSED", std::chrono::seconds(20)); }
  testing::PeerProcess& Process() { return process_; }

 private:
  testing::PeerProcess process_;
};

TEST_F(ControlHostTest, EachUserGetsItsOwnRequestAndRecord) {
  testing::ScopedUser other;
  ASSERT_TRUE(other.Made());
  Json::Value mine;
  auto client = PreLogin(&mine);
  OtherUserClient theirs(other.Uid(), other.Gid(), port_);
  const Json::Value their_request = theirs.WaitForRequestLogin();
  ASSERT_FALSE(their_request.isNull());
  EXPECT_NE(their_request["csr"], mine["csr"]);
  EXPECT_TRUE(ServiceLog().Contains("Console user: " + other.Name()));

  // Root's certificate cannot log the other user in.
  const std::string root_certificate = Sign(mine["csr"].asString(), 8);
  EXPECT_EQ(theirs.Call(SetCertificate("b@x", root_certificate))["err"].asString(),
            "bad_parameter");
  const std::string certificate = Sign(their_request["csr"].asString(), 9);
  EXPECT_EQ(theirs.Call(SetCertificate("b@x", certificate))["err"].asString(), "OK");
  ASSERT_TRUE(WaitHandOvers(1));
  EXPECT_EQ(HandOvers()[0].user->title, other.Name());
  // The other user's login must leave root's record untouched, and the next line shows that root's
  // client is still waiting in its own login stage.
  EXPECT_EQ(Settings::User::GetUserInfo("root", "").get("email", "").asString(), "");
  EXPECT_EQ(client->Call(Command("get_proxy_settings"))["err"].asString(), "OK");
}

// Before login as after it, only root and the members of "admin_group" set
// the service-wide proxy; the others see where it is but not who logs in.
TEST_F(ControlHostTest, OnlyAdministratorsSetTheProxyBeforeLogin) {
  testing::ScopedUser member({}, "m");
  testing::ScopedUser other({}, "o");
  ASSERT_TRUE(member.Made() && other.Made());
  testing::ScopedGroup admins({member.Name()});
  ASSERT_TRUE(admins.Made());
  // The group is made and named in the settings before any of the three clients connects, so each
  // one is judged under the same rule.
  ASSERT_TRUE(Settings::Global::Set("admin_group", admins.Name()));

  auto root_client = PreLogin();
  OtherUserClient member_client(member.Uid(), member.Gid(), port_);
  OtherUserClient other_client(other.Uid(), other.Gid(), port_);
  ASSERT_FALSE(member_client.WaitForRequestLogin().isNull());
  ASSERT_FALSE(other_client.WaitForRequestLogin().isNull());
  // Gives the three kinds of client one calling form. The order matches the rows below, so the
  // same index picks both a client and what is expected of it.
  const std::function<Json::Value(const Json::Value&)> calls[] = {
      [&](const Json::Value& m) { return root_client->Call(m); },
      [&](const Json::Value& m) { return member_client.Call(m); },
      [&](const Json::Value& m) { return other_client.Call(m); },
  };
  const struct {
    const char* name;
    const char* user;  // the proxy user each one tries to store
    const char* word;
  } cases[] = {{"root", "rootuser", "OK"}, {"member", "memberuser", "OK"},
               {"other", "mallory", "access_denied"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    Json::Value message = Command("set_proxy_settings");
    Core::ParseJson(R"({"enabled":true,"type":"http","host":"127.0.0.1","port":"3128"})",
                    message["settings"]);
    message["auth"]["enabled"] = true;
    message["auth"]["user"] = cases[i].user;
    message["auth"]["passwd"] = "pw";
    EXPECT_EQ(calls[i](message)["err"].asString(), cases[i].word);
  }
  // Root's change came first and the member's replaced it. The third was denied, so the stored
  // name must be the member's.
  EXPECT_NE(Settings::Global::Get("proxy_auth", "").find("memberuser"), std::string::npos);
  EXPECT_TRUE(ServiceLog().Contains("'" + other.Name() + "'"));

  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    const Json::Value answer = calls[i](Command("get_proxy_settings"));
    EXPECT_EQ(answer["err"].asString(), "OK");
    EXPECT_EQ(answer["settings"]["host"].asString(), "127.0.0.1");
    EXPECT_EQ(answer["settings"]["port"].asString(), "3128");
    // Rows 0 and 1 are root and the group member, who see the proxy user; row 2 sees the host and
    // port but an empty user.
    EXPECT_EQ(answer["auth"]["user"].asString(), i < 2 ? "memberuser" : "");
  }
}

TEST_F(ControlHostTest, AUidWithoutUserEntryIsClosed) {
  testing::PeerProcess client({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321",
                               "--clear-groups", CONTROL_CLIENT_PROGRAM, std::to_string(port_)});
  // The order of the two lines can be relied on: the program prints the commands it has gathered
  // before it reports the close.
  EXPECT_EQ(client.WaitForLine("", std::chrono::seconds(20)), R"(COMMAND {"cmd":"user_unknown"})");
  EXPECT_EQ(client.WaitForLine("", std::chrono::seconds(20)), "CLOSED");
  EXPECT_TRUE(ServiceLog().Contains("Failed to get Console user"));
  EXPECT_TRUE(HandOvers().empty());
}

// Raw TLS for clients that break the framing.
struct RawTls {
  int fd = -1;
  SSL::Context context = SSL::CreateContextDH();
  ::SSL* ssl = nullptr;
  explicit RawTls(int port) {
    fd = testing::ConnectLoopback(port);
    // The TLS object stays null when the connect or the handshake fails, and Write() then returns
    // false, so tests check it before going on.
    if (fd >= 0) ssl = Net::CreateSSL(fd, context.get(), false);
  }
  ~RawTls() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  bool Write(const std::string& bytes) {
    return ssl && SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
};

TEST_F(ControlHostTest, BadClientsNeitherStopTheServiceNorHoldUpOtherUsers) {
  testing::ScopedUser other;
  ASSERT_TRUE(other.Made());
  // A frame announcing more than 16 MiB, garbage after the handshake, garbage
  // instead of it, a client that never reads, one that leaves mid pre-login.
  RawTls huge(port_);
  ASSERT_NE(huge.ssl, nullptr);
  // The length 5 is given because the text contains zero bytes; without it the string would end at
  // the first of them.
  EXPECT_TRUE(huge.Write(std::string("\x01\x00\x00\x01\x03", 5)));
  RawTls garbage(port_);
  ASSERT_NE(garbage.ssl, nullptr);
  EXPECT_TRUE(garbage.Write(std::string(64, '\x7f')));
  const int plain = testing::ConnectLoopback(port_);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::write(plain, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  RawTls silent(port_);
  ASSERT_NE(silent.ssl, nullptr);
  auto leaving = PreLogin();
  leaving->Close();
  // Root's unfinished connections reach the cap: the next one is closed.
  std::vector<std::unique_ptr<ControlClient>> waiting;
  for (int i = 0; i < 8; ++i) {
    auto client = std::make_unique<ControlClient>();
    // The result is ignored on purpose: the connections opened above may still count for root, so
    // which of these is the first to be turned away is not fixed. Keeping the clients in the list
    // holds the accepted ones open.
    client->Connect(port_);
    waiting.push_back(std::move(client));
  }
  ControlClient ninth;
  ninth.Connect(port_);

  OtherUserClient theirs(other.Uid(), other.Gid(), port_);
  const Json::Value request = theirs.WaitForRequestLogin();
  ASSERT_FALSE(request.isNull());
  const std::string certificate = Sign(request["csr"].asString(), 11);
  EXPECT_EQ(theirs.Call(SetCertificate("b@x", certificate))["err"].asString(), "OK");
  EXPECT_TRUE(ServiceLog().Contains("Too many unfinished Control connections of 'root'"));
  ::close(plain);
  bool handed_other = false;
  for (int i = 0; i < 2000 && !handed_other; ++i) {
    // Root's departed or broken clients may be handed over as well, in no fixed order, so the
    // other user's entry is looked for by title and not by position.
    for (const auto& hand_over : HandOvers()) handed_other |= hand_over.user->title == other.Name();
    if (!handed_other) ::usleep(10000);
  }
  EXPECT_TRUE(handed_other);
}

}  // namespace
}  // namespace corvane
