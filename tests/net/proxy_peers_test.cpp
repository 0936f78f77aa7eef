// The connector against real proxies on loopback: a TLS link reaches a local
// TLS echo server through each of them, and their refusals give our texts.
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/tcp_connector.h"
#include "tests/net/connector_fixture.h"
#include "tests/net/log_capture.h"
#include "tests/net/tls_echo.h"
#include "testing/proxies/proxies.h"

namespace corvane::Net {
namespace {

using testing::ConfigureProxy;
using testing::ConnectAndWait;
using testing::LogCapture;
using testing::ProxyDaemon;

class ProxyPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(echo_.Running());
    LogCapture::Get().Clear();
  }
  // Connects through the configured proxy (use 0) and carries data over TLS.
  void ExpectTlsThrough(const std::string& what, const std::string& host = "127.0.0.1") {
    const auto r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                                  {{host, echo_.PortText()}});
    ASSERT_GE(r.socket, 0) << what << "\n" << LogCapture::Get().All();
    auto transport = testing::ClientTls(r.socket);
    ASSERT_TRUE(transport) << what;
    EXPECT_EQ(testing::TlsRoundTrip(transport, "ping " + what), "ping " + what);
    const std::string large(100000, 'x');
    EXPECT_EQ(testing::TlsRoundTrip(transport, large), large) << what;
    transport->Shutdown();
  }
  // The connect fails and the log holds `text`.
  void ExpectRefused(const std::string& port, const std::string& text) {
    LogCapture::Get().Clear();
    const auto r = ConnectAndWait(TCPConnector::Create(TCPConnector::kProxyOnly),
                                  {{"127.0.0.1", port}});
    EXPECT_EQ(r.socket, kNoSocket);
    if (r.socket >= 0) ::close(r.socket);
    EXPECT_TRUE(LogCapture::Get().Contains(text)) << text << "\n" << LogCapture::Get().All();
  }

  testing::TempRoot root_;
  testing::TempDir dir_;
  testing::TlsEchoServer echo_;
};

TEST_F(ProxyPeersTest, TinyproxyWithoutAuthorisation) {
  ProxyDaemon proxy;
  ASSERT_TRUE(testing::StartTinyproxy(proxy, dir_.Path())) << testing::ReadFile(proxy.log);
  ConfigureProxy("http", proxy.port);
  ExpectTlsThrough("http");
  ConfigureProxy("http", proxy.port, {}, {}, false);
  ExpectTlsThrough("http, resolved here", "localhost");
}

TEST_F(ProxyPeersTest, TinyproxyWithBasicAuthorisation) {
  ProxyDaemon proxy;
  ASSERT_TRUE(testing::StartTinyproxy(proxy, dir_.Path(), "alice", "s3cret"))
      << testing::ReadFile(proxy.log);
  ConfigureProxy("http", proxy.port, "alice", "s3cret");
  ExpectTlsThrough("http with Basic");
  ConfigureProxy("http", proxy.port, "alice", "wrong");
  ExpectRefused(echo_.PortText(), "Unable to connect via http proxy.");
  ConfigureProxy("http", proxy.port);  // no credentials at all: 407 too
  ExpectRefused(echo_.PortText(), "Unable to connect via http proxy.");
}

TEST_F(ProxyPeersTest, DanteSocks4AndSocks5) {
  const int blocked = testing::FreeLoopbackPort();
  ProxyDaemon proxy;
  ASSERT_TRUE(testing::StartDante(proxy, dir_.Path(), blocked)) << testing::ReadFile(proxy.log);
  ConfigureProxy("socks4", proxy.port, {}, {}, false);
  ExpectTlsThrough("socks4");
  ConfigureProxy("socks5", proxy.port);
  ExpectTlsThrough("socks5, name sent");
  ConfigureProxy("socks5", proxy.port, {}, {}, false);
  ExpectTlsThrough("socks5, address sent");

  ExpectRefused(std::to_string(blocked), "SOCKS5: connection not allowed by ruleset.");
  ExpectRefused(std::to_string(testing::FreeLoopbackPort()), "SOCKS5: Connection refused.");
  ConfigureProxy("socks4", proxy.port, {}, {}, false);
  ExpectRefused(std::to_string(blocked), "SOCKS4: request rejected or failed.");
}

TEST_F(ProxyPeersTest, MicrosocksWithUserAndPassword) {
  ProxyDaemon proxy;
  ASSERT_TRUE(testing::StartMicrosocks(proxy, dir_.Path(), "bob", "pa55"))
      << testing::ReadFile(proxy.log);
  ConfigureProxy("socks5", proxy.port, "bob", "pa55");
  ExpectTlsThrough("socks5 with user and password");
  ConfigureProxy("socks5", proxy.port, "bob", "wrong");
  ExpectRefused(echo_.PortText(), "Unable to authenticate on SOCKS5 proxy server.");
  ConfigureProxy("socks5", proxy.port);  // no authentication offered: no method
  ExpectRefused(echo_.PortText(), "SOCKS5: the proxy accepted none of the offered methods.");
}

}  // namespace
}  // namespace corvane::Net
