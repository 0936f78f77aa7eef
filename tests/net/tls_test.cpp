/*
 * Exercises the TLS layer end to end: contexts, handshakes, peer probing, and the data, shutdown
 * and error behaviour of transports. A test connects over loopback either to an openssl child
 * process or to a second end in this process, whose handshake then runs on another thread because
 * each end waits for the other. The handshake time-out and the anonymous suite list are
 * process-wide settings, so the fixture restores both after every test. One captured log serves
 * all tests and is checked for the reason behind a refusal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "core/tools.h"
#include "net/ssl_context.h"
#include "net/ssl_socket.h"
#include "net/socket_tools.h"
#include "net/ssl_transport.h"
#include "tests/support/capture_writer.h"
#include "tests/net/tls_support.h"
#include "tests/support/transport_pairs.h"
#include "tests/support/process.h"
#include "tests/support/socket_deadline.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The writer is registered on the first call and never deleted, so the pointer handed to the
// logger stays valid for the rest of the process.
CaptureWriter& Log() {
  static CaptureWriter* writer = [] {
    auto* w = new CaptureWriter;
    Core::Logging::AddWriter(w, 0);
    Core::Logging::SetLevel(Core::Logging::kDebug, 0);
    return w;
  }();
  return *writer;
}

// F_GETFD changes nothing and fails on a descriptor that is not open.
bool DescriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Runs `openssl s_server` on a kernel-chosen loopback port.
struct OpensslServer {
  PeerProcess process;
  int port = 0;
  explicit OpensslServer(std::vector<std::string> options)
      : process([&] {
          // Port 0 lets the kernel pick, so servers started one after another do not collide.
          std::vector<std::string> argv{OPENSSL_PROGRAM, "s_server", "-accept", "127.0.0.1:0"};
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
        }()) {
    // The chosen port is read from the tool's own report: a line ending in ":40123" gives 40123.
    // Without such a line the port stays 0, which tells a test that the server never started.
    const std::string line = process.WaitForLine("ACCEPT ");
    const size_t colon = line.rfind(':');
    if (colon != std::string::npos) port = std::stoi(line.substr(colon + 1));
  }
};

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the capture before the test body runs, so messages from its first call are already
    // recorded.
    Log();
    SSL::Initialize();
    authority_ = TestAuthority();
    // Skipping in SetUp keeps the test body from running, so tests may rely on a usable authority.
    if (authority_.certificate.empty()) GTEST_SKIP() << "the build compiled in its own authority";
  }
  // Both settings outlive a test that changes them. Restoring here also covers a test that left
  // early through a failed ASSERT.
  void TearDown() override {
    Net::SetHandshakeTimeout(30000);
    SSL::SetAnonymousSuites("");
  }

  // Writes a certificate and key for s_server; returns {cert path, key path}.
  std::pair<std::string, std::string> Files(const Issued& issued, const std::string& name) {
    return {WriteTemp(dir_.Path(), name + ".pem", issued.certificate),
            WriteTemp(dir_.Path(), name + ".key", issued.key)};
  }
  // The id goes into the common name and the serial into the certificate's serial number; tests
  // give them different values to tell which one a check read.
  Issued Node(long id, long serial) {
    Request request;
    request.subject = {{"CN", "node " + std::to_string(id)}, {"description", "hw-test"}};
    request.serial = serial;
    return Issue(authority_, request);
  }

  TempRoot root_;  // the system data directory (root bundle) lives inside it
  Issued authority_;
  TempDir dir_;
};

// How long a test waits for a handshake or for the openssl tool's bytes.
constexpr auto kPeerBound = 10s;

// Sets the 10 s bound as 10000 ms, so a handshake that gets no answer fails well before the 30 s
// the fixture restores.
void BoundHandshakes() {
  Net::SetHandshakeTimeout(static_cast<int>(std::chrono::milliseconds(kPeerBound).count()));
}

// Checks the suite and group the anonymous link runs on here: the
// finite-field suite on the 2048-bit MODP group where the library has it,
// else the elliptic-curve one.
void ExpectAnonymousSuite(::SSL* connection) {
  const std::string suite = LibraryAnonymousSuite();
  EXPECT_STREQ(SSL_get_cipher_name(connection), suite.c_str());
  EXPECT_EQ(SSL_version(connection), TLS1_2_VERSION);
  EVP_PKEY* group = nullptr;
  // The key is handed over with its own reference and freed at the end. A failed ASSERT here
  // leaves only this helper; the calling test goes on.
  ASSERT_EQ(SSL_get_peer_tmp_key(connection, &group), 1);
  if (suite == "ADH-AES256-SHA") {
    EXPECT_EQ(EVP_PKEY_get_base_id(group), EVP_PKEY_DH);
    EXPECT_EQ(EVP_PKEY_get_bits(group), 2048);
  } else {
    EXPECT_NE(EVP_PKEY_get_base_id(group), EVP_PKEY_DH);
  }
  EVP_PKEY_free(group);
}

TEST_F(Tls, AnonymousClientAgainstOpensslServer) {
  const std::string suite = LibraryAnonymousSuite();
  ASSERT_NE(suite, "") << "the TLS library offers none of " << SSL::AnonymousSuites();
  // The server has no certificate, so only an anonymous suite can succeed, and it ends after one
  // connection, which lets a failing test collect its whole output.
  std::vector<std::string> options{"-nocert", "-cipher", LibraryAnonymousCipherArgument(),
                                   "-naccept", "1"};
  // The finite-field suite needs parameters from the server. Generating the 2048-bit MODP group
  // here is what makes the group size check below hold.
  if (suite == "ADH-AES256-SHA") {
    const std::string modp = dir_.Path().string() + "/modp2048.pem";
    ASSERT_EQ(RunProgram({OPENSSL_PROGRAM, "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt",
                          "group:modp_2048", "-out", modp}),
              0);
    options.insert(options.end(), {"-dhparam", modp});
  }
  OpensslServer server(options);
  ASSERT_NE(server.port, 0) << server.process.Output();
  BoundHandshakes();
  const int fd = ConnectLoopback(server.port);
  ::SSL* connection = Net::CreateSSL(fd, SSL::CreateContextDH().get(), false);
  ASSERT_NE(connection, nullptr) << "no handshake with openssl s_server\n"
                                 << server.process.WaitForExit(1s);
  ExpectAnonymousSuite(connection);

  // Bytes both ways through the transport.
  auto transport = IO::Transport::Create(Net::SSLSocket::Create("anon", connection));
  EXPECT_EQ(transport->Send("to-server\n", 10), 10);
  EXPECT_NE(server.process.WaitForLine("to-server"), "");
  // Shared with the callback, so the promise still exists if the test returns at the failed wait
  // while the receive is pending.
  auto line = std::make_shared<std::promise<std::string>>();
  // Asked for before the server is told to write, so the line meets a waiting receive.
  transport->RecvUntil('\n', [line](const uint8_t* data, size_t count, int) {
    line->set_value(std::string(reinterpret_cast<const char*>(data), count));
  });
  server.process.WriteInput("to-client\n");
  auto got = line->get_future();
  ASSERT_EQ(got.wait_for(kPeerBound), std::future_status::ready)
      << "openssl s_server's line never arrived";
  EXPECT_EQ(got.get(), "to-client\n");
  transport->Shutdown();
}

// The mirror of the test above: here the tool is the client, and our end accepts the connection
// and takes the server role.
TEST_F(Tls, OpensslClientAgainstAnonymousServer) {
  const std::string suite = LibraryAnonymousSuite();
  ASSERT_NE(suite, "") << "the TLS library offers none of " << SSL::AnonymousSuites();
  int port = 0;
  const int listener = ListenLoopback(port);
  PeerProcess client({OPENSSL_PROGRAM, "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                      "-cipher", LibraryAnonymousCipherArgument(), "-tls1_2"});
  const int fd = AcceptOne(listener, kPeerBound);
  ::close(listener);
  ASSERT_GE(fd, 0) << "openssl s_client never connected\n" << client.WaitForExit(1s);
  BoundHandshakes();
  // A value no certificate here carries, so the 0 expected below proves that the call wrote it.
  long serial = -5;
  auto transport = IO::CreateSSLTransport("control", fd, SSL::CreateContextDH(), true, &serial);
  ASSERT_TRUE(transport) << "no handshake with openssl s_client\n" << client.WaitForExit(1s);
  EXPECT_EQ(serial, 0);  // no certificate on the anonymous link
  // The accepting end reports 1; the connecting end reports 2, as the node identity test checks.
  EXPECT_EQ(transport->GetDirection(), 1);

  auto got = std::make_shared<std::promise<std::string>>();
  transport->RecvExact(5, [got](const uint8_t* data, size_t count, int) {
    got->set_value(std::string(reinterpret_cast<const char*>(data), count));
  });
  client.WriteInput("ping\n");
  auto ping = got->get_future();
  ASSERT_EQ(ping.wait_for(kPeerBound), std::future_status::ready)
      << "openssl s_client's line never arrived\n" << client.WaitForExit(1s);
  EXPECT_EQ(ping.get(), "ping\n");
  EXPECT_EQ(transport->Send("pong\n", 5), 5);
  EXPECT_NE(client.WaitForLine("pong"), "");
  // End of input makes the tool finish, so the wait below returns its full session summary.
  client.CloseInput();
  const std::string output = client.WaitForExit();
  EXPECT_NE(output.find("Cipher is " + suite), std::string::npos) << output;
  EXPECT_NE(output.find("Protocol  : TLSv1.2"), std::string::npos) << output;
  if (suite == "ADH-AES256-SHA")
    EXPECT_NE(output.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << output;
  else
    EXPECT_EQ(output.find("Server Temp Key: DH,"), std::string::npos) << output;
  transport->Shutdown();
}

// Each end offers the finite-field suite first and the elliptic-curve one
// after it: ends that both have the first agree on it, and an end whose
// library lacks it (here: offered only the other) still connects.
TEST_F(Tls, AnonymousEndsAgreeOnTheFirstSuiteBothOffer) {
  struct Case {
    const char* client;  // empty: the default list
    const char* server;
    const char* agreed;  // empty: no handshake
    bool needs_finite_field;
  };
  const Case cases[] = {
      {"", "", nullptr, false},  // whatever this library offers first
      {"AECDH-AES256-SHA", "", "AECDH-AES256-SHA", false},
      {"", "AECDH-AES256-SHA", "AECDH-AES256-SHA", false},
      {"ADH-AES256-SHA", "", "ADH-AES256-SHA", true},
      {"", "ADH-AES256-SHA", "ADH-AES256-SHA", true},
      {"ADH-AES256-SHA", "AECDH-AES256-SHA", "", true},
  };
  const bool finite_field = LibraryOffersSuite("ADH-AES256-SHA");
  BoundHandshakes();
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same checks.
    SCOPED_TRACE(std::string("client '") + c.client + "', server '" + c.server + "'");
    if (c.needs_finite_field && !finite_field) continue;  // this library lacks ADH-AES256-SHA
    // The list is process-wide, so it is set just before each context is made and put back
    // afterwards; the two ends can then offer different lists.
    SSL::SetAnonymousSuites(c.client);
    const SSL::Context client_context = SSL::CreateContextDH();
    SSL::SetAnonymousSuites(c.server);
    const SSL::Context server_context = SSL::CreateContextDH();
    SSL::SetAnonymousSuites("");
    ASSERT_TRUE(client_context && server_context);
    int port = 0;
    const int listener = ListenLoopback(port);
    const int client = ConnectLoopback(port);
    const int server = AcceptOne(listener, kPeerBound);
    ::close(listener);
    ASSERT_GE(server, 0);
    auto accepted = std::async(std::launch::async, [&] {
      return Net::CreateSSL(server, server_context.get(), true);
    });
    ::SSL* near = Net::CreateSSL(client, client_context.get(), false);
    // Ends the connection so that a server still in its handshake sees the close at once instead
    // of waiting for the deadline.
    if (!near) ::shutdown(client, SHUT_RDWR);
    // Twice the handshake bound, 20 s, so the server's own 10 s deadline passes first and a hang
    // is still reported.
    ASSERT_EQ(accepted.wait_for(2 * kPeerBound), std::future_status::ready);
    ::SSL* far = accepted.get();
    // A null entry asks for the library's own first choice, worked out here because it differs
    // between machines.
    const std::string agreed = c.agreed ? c.agreed : LibraryAnonymousSuite();
    if (agreed.empty()) {
      EXPECT_EQ(near, nullptr);
      EXPECT_EQ(far, nullptr);
    } else {
      ASSERT_TRUE(near && far);
      EXPECT_STREQ(SSL_get_cipher_name(near), agreed.c_str());
      EXPECT_STREQ(SSL_get_cipher_name(far), agreed.c_str());
    }
    // Freeing null is allowed, which the row without a common suite depends on. The descriptors
    // are not freed with the connections and are closed separately.
    SSL_free(near);
    SSL_free(far);
    ::close(client);
    ::close(server);
  }
}

// A library that offers none of the suites gives no context, and says why.
TEST_F(Tls, AnonymousContextThatCannotBeMadeSaysWhy) {
  SSL::SetAnonymousSuites("NO-SUCH-SUITE:NOR-THIS-ONE");
  std::string why;
  const SSL::Context context = SSL::CreateContextDH(&why);
  // Restored before the checks, the last of which expects an ordinary context to be made again
  // after the failure.
  SSL::SetAnonymousSuites("");
  EXPECT_FALSE(context);
  // The colon-separated list is reported with commas, every name included.
  EXPECT_EQ(why, "the TLS library offers none of the anonymous suites NO-SUCH-SUITE, NOR-THIS-ONE");
  EXPECT_TRUE(Log().Contains("SSL_CTX_set_cipher_list failed"));
  EXPECT_TRUE(SSL::CreateContextDH());
}

// One in-process handshake between a server and a client context.
struct Handshake {
  IO::Transport::Ptr server, client;
  // Starting values that are neither 0 nor a serial used here, so a test can see that a refused
  // handshake wrote 0.
  long server_saw = -9, client_saw = -9;
  int server_fd = -1, client_fd = -1;
  // Both handshakes are over when the constructor returns, so a test can read the results at once.
  // A null transport means that end refused or failed, and its descriptor is still open.
  Handshake(const SSL::Context& server_context, const SSL::Context& client_context,
            IO::PeerCheck check = IO::PeerCheck::kAny) {
    int port = 0;
    const int listener = ListenLoopback(port);
    client_fd = ConnectLoopback(port);
    server_fd = AcceptOne(listener);
    ::close(listener);
    auto accepted = std::async(std::launch::async, [&] {
      return IO::CreateSSLTransport("server", server_fd, server_context, true, &server_saw);
    });
    client = IO::CreateSSLTransport("client", client_fd, client_context, false, &client_saw, check);
    // A refused client must not leave the server waiting for the deadline.
    if (!client) ::shutdown(client_fd, SHUT_RDWR);
    server = accepted.get();
    // The client may already have finished its side; this lets it see the end of the connection.
    if (!server) ::shutdown(server_fd, SHUT_RDWR);
  }
  // A transport takes over its descriptor and ends it in Shutdown. Where none was made, the
  // descriptor is still ours to close.
  ~Handshake() {
    if (server)
      server->Shutdown();
    else
      ::close(server_fd);
    if (client)
      client->Shutdown();
    else
      ::close(client_fd);
  }
};

TEST_F(Tls, NodeIdentitiesAcceptTheirAuthorityAndRefuseOthers) {
  const std::string ca = authority_.certificate;
  const Issued foreign_ca = MakeAuthority("foreign authority");
  const SSL::Context node5 = SSL::CreateContext(Node(5, 1005).Identity(ca), "", true);
  const SSL::Context node6 = SSL::CreateContext(Node(6, 1006).Identity(ca), "", true);
  ASSERT_TRUE(node5 && node6);
  {
    Handshake h(node5, node6);
    ASSERT_TRUE(h.server && h.client);
    // Each end reports the serial of the other: the server sees node 6's 1006 and the client node
    // 5's 1005.
    EXPECT_EQ(h.server_saw, 1006);
    EXPECT_EQ(h.client_saw, 1005);
    EXPECT_EQ(h.client->GetDirection(), 2);
  }
  Request request;
  request.subject = {{"CN", "node 9"}};
  // This identity is consistent in itself, so the context is made; it is only the peer's trust in
  // its authority that is lacking.
  const SSL::Context stranger =
      SSL::CreateContext(Issue(foreign_ca, request).Identity(foreign_ca.certificate), "", true);
  ASSERT_TRUE(stranger);
  {
    // (With TLS 1.3 the client finishes before the server has judged it.)
    Handshake h(node5, stranger);
    EXPECT_FALSE(h.server);
    EXPECT_TRUE(Log().Contains("Failed to perform SSL accept"));
    EXPECT_EQ(h.server_saw, 0);
    EXPECT_TRUE(DescriptorOpen(h.server_fd));  // still the caller's
  }
  {
    Handshake h(stranger, node5);
    // With the roles swapped the client is the one that judges the foreign certificate, so the
    // refusal shows on its side.
    EXPECT_FALSE(h.client);
    EXPECT_TRUE(Log().Contains("Failed to perform SSL connect"));
    EXPECT_EQ(h.client_saw, 0);
    EXPECT_TRUE(DescriptorOpen(h.client_fd));
  }
  {
    // A server demands a client certificate.
    Handshake h(node5, SSL::CreateContext("", "localhost", true));
    // The client context carries a host name to verify but no identity of its own, so it has
    // nothing to present.
    EXPECT_FALSE(h.server);
  }
}

// Every handshake reads its context's certificates (the authority, the
// context's own and its chain), and a node's context serves the prober's
// threads, its listener and its connectors from its first handshake on. A
// certificate whose first use fills the library's cache on one thread while
// another reads it is a race that ThreadSanitizer reports here; one round
// shows it only now and then, so each round starts on fresh contexts.
TEST_F(Tls, FreshContextsServeTheirFirstHandshakesOnSeveralThreadsAtOnce) {
  BoundHandshakes();
  const std::string ca = authority_.certificate;
  // The identities are issued once, because key generation is slow; only the contexts have to be
  // new in each round.
  const std::string server_identity = Node(5, 1005).Identity(ca);
  const std::string client_identity = Node(6, 1006).Identity(ca);
  constexpr int kRounds = 30;
  // Three links make six threads per round, and 30 rounds make 180 handshakes.
  constexpr int kLinks = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const SSL::Context server = SSL::CreateContext(server_identity, "", true);
    const SSL::Context client = SSL::CreateContext(client_identity, "", true);
    ASSERT_TRUE(server && client);
    // Both ends of every link start their handshake together.
    std::latch start(2 * kLinks);
    const auto end = [&start](int fd, SSL::Context context, bool as_server) {
      // The context is copied, so each thread holds its own reference. The latch is captured by
      // reference, which works because futures from std::async wait for their thread when
      // destroyed, and the vectors holding them are destroyed before the latch.
      return std::async(std::launch::async, [&start, fd, context, as_server] {
        start.arrive_and_wait();
        long saw = -9;
        const auto transport = IO::CreateSSLTransport("end", fd, context, as_server, &saw);
        if (transport)
          transport->Shutdown();
        else
          ::close(fd);
        return saw;
      });
    };
    std::vector<std::future<long>> server_saw, client_saw;
    for (int i = 0; i < kLinks; ++i) {
      int port = 0;
      const int listener = ListenLoopback(port);
      const int near = ConnectLoopback(port);
      const int far = AcceptOne(listener);
      ::close(listener);
      server_saw.push_back(end(far, server, true));
      client_saw.push_back(end(near, client, false));
    }
    // The server ends must report the clients' serial, 1006, and the client ends the servers',
    // 1005.
    for (auto& saw : server_saw) EXPECT_EQ(saw.get(), 1006);
    for (auto& saw : client_saw) EXPECT_EQ(saw.get(), 1005);
  }
}

// Checks what the probe reports from a peer's certificate: the node id out of the common name and
// the serial number, also when it returns false.
TEST_F(Tls, ProbePeerReadsNodeIdAndSerial) {
  const SSL::Context prober =
      SSL::CreateContext(Node(1, 11).Identity(authority_.certificate), "", true);
  ASSERT_TRUE(prober);
  // The node certificate comes from the authority's own issuing script.
  const std::string stem = dir_.Path().string() + "/node42";
  ASSERT_EQ(RunProgram({CORVANE_TEST_CA_TOOL, "issue", TestAuthorityDir(), stem,
                        "/CN=node 42/description=hw-42", "7"}),
            0);
  struct Case {
    const char* name;
    std::pair<std::string, std::string> files;
    bool ok;
    uint64_t node, serial;
    const char* logged;
  };
  // The names vary what the parser must accept: "42" and "node 42" both give 42, while "server 42"
  // gives no id.
  Request digits, spaced, zero;
  digits.subject = {{"CN", "42"}};
  digits.serial = 8;
  spaced.subject = {{"CN", "server 42"}};
  spaced.serial = 9;
  zero.subject = {{"CN", "node 43"}};
  zero.serial = 0;
  // A failed row can still fill one output: an unreadable name leaves node 0 but reports serial 9,
  // and serial 0 is refused although node 43 was read.
  const Case cases[] = {
      {"node 42", {stem + ".pem", stem + ".key"}, true, 42, 7, nullptr},
      {"digits only", Files(Issue(authority_, digits), "digits"), true, 42, 8, nullptr},
      {"other words", Files(Issue(authority_, spaced), "spaced"), false, 0, 9,
       "Unable to parse CN: 'server 42'"},
      {"serial 0", Files(Issue(authority_, zero), "zero"), false, 43, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server({"-cert", c.files.first, "-key", c.files.second, "-naccept", "1"});
    ASSERT_NE(server.port, 0) << server.process.Output();
    const int fd = ConnectLoopback(server.port);
    // No row expects 99, so a result the probe did not write cannot pass.
    uint64_t serial = 99, node = 99;
    EXPECT_EQ(SSL::ProbePeer(fd, prober, serial, node), c.ok);
    EXPECT_EQ(node, c.node);
    EXPECT_EQ(serial, c.serial);
    if (c.logged) {
      EXPECT_TRUE(Log().Contains(c.logged));
    }
    // The probe only borrows the descriptor; the caller closes it.
    EXPECT_TRUE(DescriptorOpen(fd));
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // handed back as it came
    ::close(fd);
  }
}

// A peer that answers the handshake and then keeps silent, never sending its
// close-notify, costs the prober one bounded wait.
TEST_F(Tls, ProbePeerDoesNotWaitForeverForTheGoodbye) {
  // Short, so the silent peer costs the probe a few hundred milliseconds and the test stays quick.
  Net::SetHandshakeTimeout(300);
  const SSL::Context prober =
      SSL::CreateContext(Node(1, 11).Identity(authority_.certificate), "", true);
  const SSL::Context silent =
      SSL::CreateContext(Node(42, 7).Identity(authority_.certificate), "", false);
  int port = 0;
  const int listener = ListenLoopback(port);
  const int client = ConnectLoopback(port);
  const int server = AcceptOne(listener);
  ::close(listener);
  // The peer completes its handshake and then does nothing: no read, no shutdown. Its connection
  // stays open until the probe has returned.
  auto peer =
      std::async(std::launch::async, [&] { return Net::CreateSSL(server, silent.get(), true); });
  uint64_t serial = 0, node = 0;
  const int64_t start = Core::Tools::SteadyTime();
  EXPECT_TRUE(SSL::ProbePeer(client, prober, serial, node));
  // Far above the 300 ms time-out, to allow for a loaded machine, yet still a limit that an
  // endless wait would break.
  EXPECT_LT(Core::Tools::SteadyTime() - start, 10000);
  EXPECT_EQ(node, 42u);
  EXPECT_EQ(serial, 7u);
  ::SSL* raw = peer.get();
  SSL_free(raw);
  ::close(server);
  ::close(client);
}

// Node links, and the benchmarks' references beside them, run TLS 1.3 with
// AES-256-GCM; nothing weaker is offered between two nodes.
TEST_F(Tls, NodeContextsNegotiateTls13WithAes256Gcm) {
  // Takes the same pair of contexts the benchmarks use, so the check holds for them as well.
  const auto [client_context, server_context] = NodeTlsContexts();
  ASSERT_TRUE(client_context && server_context);
  int port = 0;
  const int listener = ListenLoopback(port);
  const int client = ConnectLoopback(port);
  const int server = AcceptOne(listener);
  ::close(listener);
  ::SSL_CTX* const server_ctx = server_context.get();
  auto accepted = std::async(std::launch::async,
                             [&] { return Net::CreateSSL(server, server_ctx, true); });
  ::SSL* near = Net::CreateSSL(client, client_context.get(), false);
  ::SSL* far = accepted.get();
  ASSERT_TRUE(near && far);
  // Both ends are asked, since each keeps its own record of what was agreed.
  for (const ::SSL* end : {near, far}) {
    EXPECT_STREQ(SSL_get_version(end), "TLSv1.3");
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(end)), "TLS_AES_256_GCM_SHA384");
  }
  SSL_free(near);
  SSL_free(far);
  ::close(client);
  ::close(server);
}

TEST_F(Tls, ProbePeerRefusesAForeignCertificate) {
  const SSL::Context prober =
      SSL::CreateContext(Node(1, 11).Identity(authority_.certificate), "", true);
  const Issued foreign_ca = MakeAuthority("foreign authority");
  Request request;
  request.subject = {{"CN", "node 42"}};
  request.serial = 7;
  // Files writes the certificate and the key together; the key's path is then spelled out from the
  // same name.
  OpensslServer server({"-cert", Files(Issue(foreign_ca, request), "foreign").first, "-key",
                        dir_.Path().string() + "/foreign.key", "-naccept", "1"});
  const int fd = ConnectLoopback(server.port);
  // Starts at 1 so the zeros below show that a refused probe clears both outputs, and no caller
  // can mistake the foreign certificate's 42 and 7 for an answer.
  uint64_t serial = 1, node = 1;
  EXPECT_FALSE(SSL::ProbePeer(fd, prober, serial, node));
  EXPECT_EQ(serial, 0u);
  EXPECT_EQ(node, 0u);
  EXPECT_TRUE(Log().Contains("Failed to create SSL."));
  ::close(fd);
}

// A context made for a host must check both the name and the authority. The last three rows each
// break one of these.
TEST_F(Tls, HostVerifyingContextChecksTheName) {
  Request localhost, partial;
  localhost.subject = {{"CN", "localhost"}};
  localhost.dns_names = {"localhost"};
  partial.subject = {{"CN", "f*.example"}};
  partial.dns_names = {"f*.example"};
  const auto local_files = Files(Issue(authority_, localhost), "localhost");
  const auto partial_files = Files(Issue(authority_, partial), "partial");
  // The foreign certificate names localhost too, so only its issuer sets it apart from the row
  // that succeeds.
  const Issued foreign_ca = MakeAuthority("public web root");
  const auto foreign_files = Files(Issue(foreign_ca, localhost), "foreign-localhost");
  struct Case {
    const char* name;
    std::pair<std::string, std::string> files;
    std::string host;
    bool ok;
  };
  // The third row's certificate says "f*.example". A wildcard covering only part of a label must
  // not match "foo.example".
  const Case cases[] = {
      {"matching name", local_files, "localhost", true},
      {"another name", local_files, "otherhost", false},
      {"partial wildcard", partial_files, "foo.example", false},
      {"foreign authority", foreign_files, "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpensslServer server({"-cert", c.files.first, "-key", c.files.second, "-naccept", "1"});
    ASSERT_NE(server.port, 0) << server.process.Output();
    const SSL::Context context = SSL::CreateContext("", c.host, true);
    ASSERT_TRUE(context);
    const int fd = ConnectLoopback(server.port);
    auto transport = IO::CreateSSLTransport("https", fd, context, false);
    EXPECT_EQ(static_cast<bool>(transport), c.ok);
    if (transport)
      transport->Shutdown();
    else
      ::close(fd);
  }
  // This test puts no root bundle in the data directory. The missing bundle is only logged, and
  // the matching row shows that the built-in authority is still trusted.
  EXPECT_TRUE(Log().Contains("Unable to add Mozilla's root CAs to SSL_CTX"));
}

TEST_F(Tls, RootBundleAddsTrustForHostVerifyingContexts) {
  const Issued web_root = MakeAuthority("public web root");
  Request localhost;
  localhost.subject = {{"CN", "localhost"}};
  localhost.dns_names = {"localhost"};
  const auto files = Files(Issue(web_root, localhost), "web-localhost");
  // Written before any context is made, so the host-verifying context below can find it.
  root_.WriteFile("/etc/Quenmark/corvane/cacert.pem", web_root.certificate);
  // The server's certificate is the same in both turns, so a difference in the outcome comes from
  // the kind of context.
  for (const bool host_context : {true, false}) {
    SCOPED_TRACE(host_context ? "host-verifying" : "node identity");
    OpensslServer server({"-cert", files.first, "-key", files.second, "-naccept", "1"});
    const SSL::Context context =
        host_context ? SSL::CreateContext("", "localhost", true)
                     : SSL::CreateContext(Node(1, 1).Identity(authority_.certificate), "", true);
    const int fd = ConnectLoopback(server.port);
    auto transport = IO::CreateSSLTransport("bundle", fd, context, false);
    // The bundle serves the HTTPS client only; node links trust the built-in authority alone.
    EXPECT_EQ(static_cast<bool>(transport), host_context);
    if (transport)
      transport->Shutdown();
    else
      ::close(fd);
  }
}

// Guards the lifetime of the host name that verification uses: it must last as long as the
// library's context, not only as long as our handle to it.
TEST_F(Tls, HostNameOutlivesItsContext) {
  Request localhost;
  localhost.subject = {{"CN", "localhost"}};
  localhost.dns_names = {"localhost"};
  const auto files = Files(Issue(authority_, localhost), "localhost");
  OpensslServer server({"-cert", files.first, "-key", files.second, "-naccept", "1"});
  SSL::Context context = SSL::CreateContext("", "localhost", true);
  SSL_CTX* raw = context.get();
  ::SSL* connection = SSL_new(raw);
  // SSL_new took a reference of its own, so the library's context survives this.
  context.reset();  // the connection holds the last reference now
  const int fd = ConnectLoopback(server.port);
  SSL_set_fd(connection, fd);
  // Verification runs inside this call, after our handle is gone. It succeeds only if the expected
  // name can still be read.
  EXPECT_EQ(SSL_connect(connection), 1);
  SSL_free(connection);
  ::close(fd);
}

// Both certificates come from the trusted authority, so ordinary verification would accept either.
// The extra peer check is what must turn away the one named as a node.
TEST_F(Tls, CentralServerLinkRefusesANodeCertificate) {
  const SSL::Context node =
      SSL::CreateContext(Node(1, 11).Identity(authority_.certificate), "", true);
  Request central;
  central.subject = {{"CN", "central.example"}};
  central.serial = 3;
  const auto node_files = Files(Node(42, 7), "node42");
  const auto central_files = Files(Issue(authority_, central), "central");
  // Structured bindings walk the two rows: node 42's certificate must be refused and
  // "central.example" accepted.
  for (const auto& [files, ok] : {std::pair{node_files, false}, std::pair{central_files, true}}) {
    OpensslServer server({"-cert", files.first, "-key", files.second, "-naccept", "1"});
    const int fd = ConnectLoopback(server.port);
    auto transport =
        IO::CreateSSLTransport("central", fd, node, false, nullptr, IO::PeerCheck::kNotANode);
    EXPECT_EQ(static_cast<bool>(transport), ok) << files.first;
    if (transport)
      transport->Shutdown();
    else
      ::close(fd);
  }
  EXPECT_TRUE(Log().Contains("presented the certificate of node 42"));
}

TEST_F(Tls, ContextArgumentsAndKeys) {
  const std::string ca = authority_.certificate;
  // A context needs exactly one of identity and host name: neither is refused here, and both on
  // the next line.
  EXPECT_FALSE(SSL::CreateContext("", "", true));
  EXPECT_FALSE(SSL::CreateContext(Node(1, 1).Identity(ca), "localhost", true));
  EXPECT_TRUE(Log().Contains("bad arguments"));
  const Issued a = Node(1, 1), b = Node(2, 2);
  // The key belongs to b while the leading certificate is a's, so the two do not match.
  EXPECT_FALSE(SSL::CreateContext(a.certificate + ca + b.key, "", true));
  EXPECT_TRUE(Log().Contains("SSL_CTX_use_PrivateKey failed"));
  // An identity without any key must fail as well. The last check, with the same certificate and
  // its own key, shows that the parts are otherwise good.
  EXPECT_FALSE(SSL::CreateContext(a.certificate + ca, "", true));
  EXPECT_TRUE(Log().Contains("Failed to load Identity"));
  EXPECT_TRUE(SSL::CreateContext(a.Identity(ca), "", true));
}

TEST_F(Tls, SilentPeerHitsTheHandshakeDeadline) {
  Net::SetHandshakeTimeout(300);
  int port = 0;
  // Stays open until the end of the test, because closing it would reset the waiting connection
  // and end the handshake early.
  const int listener = ListenLoopback(port);
  const int fd = ConnectLoopback(port);  // accepted by the kernel, never spoken to
  const int64_t start = Core::Tools::SteadyTime();
  auto transport = IO::CreateSSLTransport("silent", fd, SSL::CreateContextDH(), false);
  const int64_t waited = Core::Tools::SteadyTime() - start;
  EXPECT_FALSE(transport);
  // The lower bound shows that the deadline ended the handshake and not an immediate error.
  EXPECT_GE(waited, 300);
  // After a failed handshake the caller gets the descriptor back open and in blocking mode.
  EXPECT_TRUE(DescriptorOpen(fd));
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  ::close(listener);
}

// An anonymous link whose server end stays a bare TLS connection, so a test
// can end it in ways our own socket never would.
struct RawPeerLink {
  // The transport looks after the client end. The test itself must free the raw connection and
  // close the server descriptor.
  IO::Transport::Ptr transport;
  ::SSL* raw = nullptr;
  int server = -1;
};

RawPeerLink MakeRawPeerLink(const char* name, unsigned user_timeout_ms = 0) {
  int port = 0;
  const int listener = ListenLoopback(port);
  const int client = ConnectLoopback(port);
  // Set before the handshake, while the plain descriptor is still at hand.
  if (user_timeout_ms) Net::Tools::SetSocketUserTimeout(client, user_timeout_ms);
  const int server = AcceptOne(listener);
  ::close(listener);
  auto peer = std::async(std::launch::async, [server] {
    // The context is a temporary; the connection keeps its own reference to it after this
    // statement.
    return Net::CreateSSL(server, SSL::CreateContextDH().get(), true);
  });
  RawPeerLink link;
  link.transport = IO::CreateSSLTransport(name, client, SSL::CreateContextDH(), false);
  link.raw = peer.get();
  link.server = server;
  return link;
}

TEST_F(Tls, TcpCloseWithoutCloseNotifyEndsTheStream) {
  auto [transport, raw, server] = MakeRawPeerLink("abrupt");
  ASSERT_TRUE(transport && raw);
  std::promise<std::pair<std::string, int>> got;
  // Eight bytes are asked for and only five will come, so the callback must deliver the partial
  // data together with the end of the stream.
  transport->RecvExact(8, [&](const uint8_t* data, size_t count, int error) {
    got.set_value({std::string(reinterpret_cast<const char*>(data), count), error});
  });
  ASSERT_EQ(SSL_write(raw, "12345", 5), 5);
  ::close(server);  // no close-notify
  SSL_free(raw);
  // Waiting here also keeps the promise alive until the callback has used it.
  const auto [data, error] = got.get_future().get();
  EXPECT_EQ(data, "12345");
  EXPECT_EQ(error, IO::kStreamEnded);
  transport->Shutdown();
}

// A send gathers many records per system call: a peer reading the records
// one by one gets every byte in order, each send's bytes before the send
// reports them sent, and our close-notify once the transport shuts down.
TEST_F(Tls, GatheredRecordsAndTheGoodbyeReachAPeerReadingRecordByRecord) {
  auto [transport, raw, server] = MakeRawPeerLink("gathered");
  ASSERT_TRUE(transport && raw);
  // The raw reads below take any result of 0 or less as the end, so the descriptor must block
  // until bytes come.
  Net::RestoreBlocking(server);
  const timeval bound{10, 0};  // bytes that never come end a read, not the test run
  ASSERT_EQ(::setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  auto readExactly = [raw = raw](std::size_t count) {
    std::string got(count, '\0');
    for (std::size_t at = 0; at < count;) {
      // One call returns at most one record's data, so a large message takes many turns.
      const int n = SSL_read(raw, got.data() + at, static_cast<int>(count - at));
      if (n <= 0) return got.substr(0, at);
      at += static_cast<std::size_t>(n);
    }
    return got;
  };
  // One byte, exactly one full record of 16384, and 3 MiB + 777 bytes, which is 192 full records
  // and a short one.
  for (const std::size_t size : {std::size_t{1}, std::size_t{16384}, std::size_t{(3u << 20) + 777}}) {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes, and 16384 is a multiple of 256, so swapped records
    // would look the same. The slowly growing second term tells them apart.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 4093);
    // The reader runs beside the send, because a send larger than the socket buffers finishes only
    // while someone reads.
    auto reader = std::async(std::launch::async, readExactly, size);
    int error = 0;
    EXPECT_EQ(transport->Send(bytes.data(), bytes.size(), error), static_cast<int>(size));
    EXPECT_EQ(error, 0);
    // Compared as a boolean so that a failure does not print megabytes.
    EXPECT_TRUE(reader.get() == bytes) << size << " bytes";
  }
  // Nothing the last send wrote waits in our buffer for a later one.
  auto small = std::async(std::launch::async, readExactly, 5);
  int error = 0;
  ASSERT_EQ(transport->Send("tail!", 5, error), 5);
  EXPECT_EQ(small.get(), "tail!");

  transport->Shutdown();
  char byte;
  EXPECT_EQ(SSL_read(raw, &byte, 1), 0);
  // This code is given for a received close-notify; a bare TCP close would be reported as a
  // different error.
  EXPECT_EQ(SSL_get_error(raw, 0), SSL_ERROR_ZERO_RETURN);
  EXPECT_TRUE(SSL_get_shutdown(raw) & SSL_RECEIVED_SHUTDOWN);
  SSL_free(raw);
  ::close(server);
}

// Records arrive many to one system call and wait in the socket's read
// buffer: a reader taking odd-sized pieces, some smaller than a record and
// some spanning several, gets every byte in order.
TEST_F(Tls, RecordsReadTogetherReachAReaderTakingOddPiecesInOrder) {
  TransportPair pair = MakeNodeTlsPair();
  ASSERT_TRUE(pair.transport && pair.peer);
  // Sends of many sizes: full records, short ones, and one byte alone.
  std::string bytes;
  std::vector<std::size_t> sends;
  for (std::size_t i = 0; bytes.size() < (6u << 20); ++i) {
    // Every fifth send is a single byte. The others run 1, 7920, 15839, 23758 and so on, at most
    // 100000, so record boundaries fall in ever new places.
    const std::size_t size = i % 5 == 4 ? 1 : (i * 7919) % 100000 + 1;
    sends.push_back(size);
    for (std::size_t k = 0; k < size; ++k)
      bytes += static_cast<char>((bytes.size() * 131) ^ (bytes.size() >> 11));
  }
  // Writing runs on its own thread: 6 MiB would not fit in the socket buffers, and the reads below
  // must drain them meanwhile.
  auto writer = std::async(std::launch::async, [&pair, &bytes, &sends] {
    std::size_t at = 0;
    for (const std::size_t size : sends) {
      int error = 0;
      if (pair.transport->Send(bytes.data() + at, size, error) != static_cast<int>(size))
        return false;
      at += size;
    }
    return true;
  });
  // 16383 and 16385 lie on either side of a full record, and 200003 spans more than twelve of
  // them.
  constexpr std::size_t kPieces[] = {1, 3, 5, 4093, 16383, 16385, 70001, 13, 200003};
  std::string got;
  std::vector<char> piece(200003);
  const SocketDeadline deadline(*pair.peer, kReadBound);
  for (std::size_t i = 0; got.size() < bytes.size(); ++i) {
    // Capped at what is still to come, so the last request does not reach past the end of the
    // data.
    const std::size_t want = std::min(kPieces[i % std::size(kPieces)], bytes.size() - got.size());
    int error = 0;
    const int n = pair.peer->Read(piece.data(), want, &error);
    ASSERT_GT(n, 0) << "error " << error << " after " << got.size() << " bytes";
    // A read may return less than was asked but never more, so the loop counts what came, not what
    // it wanted.
    ASSERT_LE(static_cast<std::size_t>(n), want);
    got.append(piece.data(), static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(got == bytes) << "first difference at "
                            << std::mismatch(got.begin(), got.end(), bytes.begin()).first -
                                   got.begin();
  pair.transport->Shutdown();
  pair.peer->Close();
}

// The peer says goodbye but keeps the connection and never reads: a send
// blocked on the full connection must not keep Shutdown waiting.
TEST_F(Tls, ShutdownEndsASendBlockedAfterThePeersCloseNotify) {
  auto [transport, raw, server] = MakeRawPeerLink("goodbye");
  ASSERT_TRUE(transport && raw);
  std::promise<int> ended;
  // This receive serves only to show when the close-notify has been processed.
  transport->Recv(1, [&](const uint8_t*, size_t, int error) { ended.set_value(error); });
  SSL_shutdown(raw);  // close-notify only; the TCP connection stays
  // The send must start after the goodbye has been seen; otherwise the test would cover an
  // ordinary blocked send.
  ASSERT_EQ(ended.get_future().get(), IO::kStreamEnded);
  EXPECT_FALSE(transport->IsOpen());

  std::promise<int> sent;
  // 32 MiB, meant to be more than the connection can buffer, so the send stays blocked with a peer
  // that never reads.
  const std::string big(32u << 20, 'b');
  ASSERT_TRUE(
      transport->Send(big.data(), big.size(), [&](size_t, int error) { sent.set_value(error); }));
  // Shutdown runs on another thread, so one that does not return fails the 10 s check instead of
  // blocking this line.
  auto done = std::async(std::launch::async, [&transport = transport] { transport->Shutdown(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // The unfinished send must still call back, and with an error, so its owner learns that the
  // bytes did not go out.
  EXPECT_NE(sent.get_future().get(), 0);
  done.wait();
  SSL_free(raw);
  ::close(server);
}

// Owners get errno-style codes whatever failed inside the library.
TEST_F(Tls, FailuresReachTheOwnerAsErrnoCodes) {
  {
    // The peer stops reading: the kernel's user time-out ends the write.
    auto [transport, raw, server] = MakeRawPeerLink("stalled", 1000);
    ASSERT_TRUE(transport && raw);
    const std::string chunk(1u << 20, 'c');
    int error = 0;
    // At most 256 MiB in 1 MiB pieces. The first sends may succeed into the buffers; the loop
    // stops at the first that fails.
    for (int i = 0; i < 256 && error == 0; ++i) transport->Send(chunk.data(), chunk.size(), error);
    EXPECT_EQ(error, ETIMEDOUT);
    transport->Shutdown();
    SSL_free(raw);
    ::close(server);
  }
  {
    // A record that fails its integrity check is a protocol failure.
    auto [transport, raw, server] = MakeRawPeerLink("forged");
    ASSERT_TRUE(transport && raw);
    std::promise<int> failed;
    transport->Recv(16, [&](const uint8_t*, size_t, int error) { failed.set_value(error); });
    // The header's last two bytes give a length of 0x0040, and 64 filler bytes follow. The
    // receiver thus gets a whole record that no key ever protected.
    std::string record = {0x17, 0x03, 0x03, 0x00, 0x40};
    record += std::string(0x40, '\x5a');
    // Sent on the plain descriptor, below the TLS library, which would otherwise have sealed the
    // bytes correctly.
    ASSERT_EQ(::send(server, record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
    EXPECT_EQ(failed.get_future().get(), EPROTO);
    transport->Shutdown();
    SSL_free(raw);
    ::close(server);
  }
}

// After Close the descriptor number may belong to someone else, so every later call must be
// answered from the socket's own state.
TEST_F(Tls, ClosedSocketRefusesWithoutTouchingTheDescriptor) {
  TransportPair pair = MakeTlsPair();
  ASSERT_TRUE(pair.peer);
  pair.peer->Close();
  // A second Close must do nothing more.
  pair.peer->Close();
  EXPECT_FALSE(pair.peer->IsOpen());
  char byte;
  int error = 0;
  EXPECT_EQ(pair.peer->Read(&byte, 1, &error), -1);
  EXPECT_EQ(error, IO::kNotConnected);
  // Reset so that the write has to set the code itself.
  error = 0;
  EXPECT_EQ(pair.peer->Write("x", 1, &error), -1);
  EXPECT_EQ(error, IO::kNotConnected);
  // Asking for zero bytes is not an error, even on a closed socket.
  EXPECT_EQ(pair.peer->Read(&byte, 0, &error), 0);
  pair.transport->Shutdown();
  // The name 'tls' is the one the pair maker gives its client transport, so the message comes from
  // that end's shutdown.
  EXPECT_TRUE(Log().Contains("Closing 'tls' socket..."));
}

}  // namespace
}  // namespace corvane::testing
