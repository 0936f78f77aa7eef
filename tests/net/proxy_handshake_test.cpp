#include "net/proxy_handshake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <gtest/gtest.h>

#include "core/json_text.h"
#include "tests/net/log_capture.h"
#include "testing/proxies/scripted_peer.h"

namespace corvane::Net {
namespace {

using testing::LogCapture;
using testing::ScriptedPeer;

// What the scripted proxy received, readable once the handshake returned.
struct Seen {
  std::mutex mutex;
  std::string bytes;
  void Add(const std::string& more) {
    std::lock_guard<std::mutex> lock(mutex);
    bytes += more;
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
  }
};

int ConnectTo(const ScriptedPeer& peer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(peer.Port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

Json::Value Settings(const std::string& type, bool dns = true) {
  Json::Value settings(Json::objectValue);
  settings["enabled"] = true;
  settings["type"] = type;
  settings["host"] = "127.0.0.1";
  settings["port"] = "1";
  settings["dns"] = dns;
  return settings;
}

Json::Value Auth(const std::string& user, const std::string& passwd) {
  Json::Value auth(Json::objectValue);
  auth["enabled"] = true;
  auth["user"] = user;
  auth["passwd"] = passwd;
  return auth;
}

std::string Bytes(std::initializer_list<int> list) {
  std::string bytes;
  for (int b : list) bytes += static_cast<char>(b);
  return bytes;
}

// Runs one handshake against `peer`; `after` gets what the tunnel then carries.
bool Handshake(const ScriptedPeer& peer, const Json::Value& settings, const Json::Value& auth,
               bool auth_enabled, const Proxy::Endpoint& target, std::string* after = nullptr,
               long timeout_ms = 5000) {
  const int fd = ConnectTo(peer);
  const bool ok = Proxy(settings, auth, auth_enabled, target, timeout_ms).Run(fd);
  if (after) *after = ScriptedPeer::Read(fd, 5);
  ::close(fd);
  return ok;
}

// ---- HTTP CONNECT ----

TEST(HttpProxy, SuccessLeavesTheTunnelBytesUnread) {
  Seen seen;
  ScriptedPeer peer([&](int s) {
    seen.Add(ScriptedPeer::ReadHead(s));
    // Head and first tunnel bytes in one write, then split across writes.
    ScriptedPeer::Write(s, "HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\nhel");
    ScriptedPeer::Write(s, "lo");
  });
  std::string after;
  EXPECT_TRUE(Handshake(peer, Settings("http"), Json::Value(), false, {"example.test", "443"},
                        &after));
  EXPECT_EQ(seen.Get(), "CONNECT example.test:443 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(after, "hello");
}

TEST(HttpProxy, BasicAuthorisationAndLocalResolution) {
  Seen seen;
  ScriptedPeer peer([&](int s) {
    seen.Add(ScriptedPeer::ReadHead(s));
    ScriptedPeer::Write(s, "HTTP/1.0 200 OK\r\n\r\n");
  });
  EXPECT_TRUE(Handshake(peer, Settings("http", false), Auth("user", "pass:word"), true,
                        {"localhost", "8443"}));
  EXPECT_EQ(seen.Get(),
            "CONNECT 127.0.0.1:8443 HTTP/1.0\r\n"
            "Proxy-Authorization: Basic dXNlcjpwYXNzOndvcmQ=\r\n\r\n");
}

TEST(HttpProxy, RefusalsAndBrokenReplies) {
  struct Case {
    std::vector<std::string> writes;  // the proxy's reply, write by write
  } cases[] = {
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}},
      {{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"}},
      {{"HTTP/1.1 2", "00 OK\r\n"}},  // the head never ends: peer closes
      {{"garbage-without-blank\r\n\r\n"}},
      {{}},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int s) {
      ScriptedPeer::ReadHead(s);
      for (const auto& w : c.writes) ScriptedPeer::Write(s, w);
    });
    LogCapture::Get().Clear();
    EXPECT_FALSE(Handshake(peer, Settings("http"), Json::Value(), false, {"t.test", "1"}));
    EXPECT_TRUE(LogCapture::Get().Contains("Unable to connect via http proxy."));
  }
}

TEST(HttpProxy, SplitReplyByteByByte) {
  ScriptedPeer peer([&](int s) {
    ScriptedPeer::ReadHead(s);
    for (char c : std::string("HTTP/1.1 200 Connection established\r\n\r\nX"))
      ScriptedPeer::Write(s, std::string(1, c));
  });
  std::string after;
  EXPECT_TRUE(Handshake(peer, Settings("http"), Json::Value(), false, {"t.test", "1"}, &after));
  EXPECT_EQ(after, "X");
}

TEST(HttpProxy, OversizedHeadFails) {
  ScriptedPeer peer([&](int s) {
    ScriptedPeer::ReadHead(s);
    ScriptedPeer::Write(s, "HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a') + "\r\n\r\n");
  });
  EXPECT_FALSE(Handshake(peer, Settings("http"), Json::Value(), false, {"t.test", "1"}));
}

// ---- SOCKS4 / SOCKS4a ----

TEST(Socks4Proxy, LocallyResolvedRequest) {
  Seen seen;
  ScriptedPeer peer([&](int s) {
    seen.Add(ScriptedPeer::Read(s, 9));
    ScriptedPeer::Write(s, Bytes({0, 90, 0, 0, 0, 0, 0, 0}));
  });
  // No user id, no name: the address itself.
  EXPECT_TRUE(Handshake(peer, Settings("socks4", false), Auth("me", "pw"), false,
                        {"127.0.0.2", "80"}));
  EXPECT_EQ(seen.Get(), Bytes({4, 1, 0, 80, 127, 0, 0, 2, 0}));
  // An IPv6 target cannot be carried.
  EXPECT_FALSE(Handshake(peer, Settings("socks4", false), Json::Value(), false, {"::1", "80"}));
}

TEST(Socks4Proxy, FullSocks4aRequest) {
  Seen seen;
  ScriptedPeer peer([&](int s) {
    seen.Add(ScriptedPeer::Read(s, 8 + 3 + 7));
    ScriptedPeer::Write(s, Bytes({4, 90, 0, 0, 0, 0, 0, 0}));
  });
  EXPECT_TRUE(Handshake(peer, Settings("socks4"), Auth("me", "pw"), true, {"t.test", "80"}));
  EXPECT_EQ(seen.Get(), Bytes({4, 1, 0, 80, 0, 0, 0, 1, 'm', 'e', 0, 't', '.', 't', 'e', 's',
                               't', 0}));
}

TEST(Socks4Proxy, ReplyCodes) {
  struct Case {
    std::vector<std::string> writes;
    const char* failure;  // null: success
  } cases[] = {
      {{Bytes({0, 90, 0, 0, 0, 0, 0, 0})}, nullptr},
      {{Bytes({0x7F, 90, 1, 2, 3, 4, 5, 6})}, nullptr},  // version byte ignored
      {{Bytes({0, 90, 0}), Bytes({0, 0, 0, 0, 0})}, nullptr},  // split
      {{Bytes({0, 91, 0, 0, 0, 0, 0, 0})}, "SOCKS4: request rejected or failed."},
      {{Bytes({0, 92, 0, 0, 0, 0, 0, 0})},
       "SOCKS4: request rejected because SOCKS server cannot connect to identd on the client."},
      {{Bytes({0, 93})},
       "SOCKS4: request rejected because the client program and identd report different "
       "user-ids."},
      {{Bytes({0, 94, 0, 0, 0, 0, 0, 0})},
       "SOCKS4: General Failure or Failed to connect destination server."},
      {{Bytes({0, 90, 0, 0})}, "SOCKS4: General Failure or Failed to connect destination server."},
      {{Bytes({0})}, "SOCKS4: General Failure or Failed to connect destination server."},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int s) {
      ScriptedPeer::Read(s, 9);
      for (const auto& w : c.writes) ScriptedPeer::Write(s, w);
    });
    LogCapture::Get().Clear();
    const bool ok = Handshake(peer, Settings("socks4", false), Json::Value(), false,
                              {"127.0.0.1", "80"});
    EXPECT_EQ(ok, c.failure == nullptr) << (c.failure ? c.failure : "success");
    if (c.failure) {
      EXPECT_TRUE(LogCapture::Get().Contains(c.failure)) << c.failure;
    }
  }
}

// ---- SOCKS5 ----

struct Socks5Script {
  std::string method_reply = Bytes({5, 0});
  std::string auth_reply = Bytes({1, 0});
  std::vector<std::string> connect_reply = {Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80})};
  std::string tunnel;  // written after the reply
};

// Plays a SOCKS5 proxy; records each message the client sent.
void PlaySocks5(int s, const Socks5Script& script, Seen& seen) {
  const std::string methods = ScriptedPeer::Read(s, 3);
  seen.Add(methods);
  ScriptedPeer::Write(s, script.method_reply);
  if (script.method_reply.size() == 2 && script.method_reply[1] == 2) {
    std::string auth = ScriptedPeer::Read(s, 2);
    if (auth.size() == 2) auth += ScriptedPeer::Read(s, static_cast<uint8_t>(auth[1]) + 1);
    if (auth.size() >= 3)
      auth += ScriptedPeer::Read(s, static_cast<uint8_t>(auth.back()));
    seen.Add(auth);
    ScriptedPeer::Write(s, script.auth_reply);
    if (script.auth_reply != Bytes({1, 0})) return;
  } else if (script.method_reply != Bytes({5, 0})) {
    // The client must give up: anything it sends now is recorded.
    seen.Add(ScriptedPeer::Read(s, 1));
    return;
  }
  std::string request = ScriptedPeer::Read(s, 5);
  if (request.size() == 5) {
    const int atyp = request[3];
    const size_t rest = atyp == 3 ? static_cast<uint8_t>(request[4]) + 2 : atyp == 4 ? 17 : 5;
    request += ScriptedPeer::Read(s, rest);
  }
  seen.Add(request);
  for (const auto& w : script.connect_reply) ScriptedPeer::Write(s, w);
  ScriptedPeer::Write(s, script.tunnel);
}

TEST(Socks5Proxy, RequestFormsAndTunnel) {
  Seen seen;
  Socks5Script script;
  script.tunnel = "data!";
  ScriptedPeer peer([&](int s) { PlaySocks5(s, script, seen); });
  std::string after;
  EXPECT_TRUE(Handshake(peer, Settings("socks5"), Json::Value(), false, {"t.test", "443"},
                        &after));
  EXPECT_EQ(seen.Get(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 6}) + "t.test" + Bytes({1, 0xBB}));
  EXPECT_EQ(after, "data!");

  seen.bytes.clear();
  EXPECT_TRUE(Handshake(peer, Settings("socks5", false), Json::Value(), false,
                        {"127.0.0.3", "8080"}));
  EXPECT_EQ(seen.Get(), Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 3, 0x1F, 0x90}));

  seen.bytes.clear();
  EXPECT_TRUE(Handshake(peer, Settings("socks5", false), Json::Value(), false, {"::1", "80"}));
  std::string v6 = Bytes({5, 1, 0, 4}) + std::string(15, '\0') + Bytes({1, 0, 80});
  EXPECT_EQ(seen.Get(), Bytes({5, 1, 0}) + v6);
}

TEST(Socks5Proxy, UserPasswordNegotiation) {
  Seen seen;
  Socks5Script script;
  script.method_reply = Bytes({5, 2});
  ScriptedPeer peer([&](int s) { PlaySocks5(s, script, seen); });
  EXPECT_TRUE(Handshake(peer, Settings("socks5"), Auth("alice", "pw"), true, {"t.test", "1"}));
  EXPECT_EQ(seen.Get().substr(0, 3 + 10), Bytes({5, 1, 2}) + Bytes({1, 5}) + "alice" +
                                             Bytes({2}) + "pw");

  // Chosen while authentication is off: an empty user name and password.
  seen.bytes.clear();
  EXPECT_TRUE(Handshake(peer, Settings("socks5"), Auth("ignored", "x"), false, {"t.test", "1"}));
  EXPECT_EQ(seen.Get().substr(0, 6), Bytes({5, 1, 0}) + Bytes({1, 0, 0}));

  script.auth_reply = Bytes({1, 1});
  LogCapture::Get().Clear();
  EXPECT_FALSE(Handshake(peer, Settings("socks5"), Auth("alice", "bad"), true, {"t.test", "1"}));
  EXPECT_TRUE(LogCapture::Get().Contains("Unable to authenticate on SOCKS5 proxy server."));
}

TEST(Socks5Proxy, NoAcceptableMethodSendsNoRequest) {
  Seen seen;
  Socks5Script script;
  script.method_reply = Bytes({5, 0xFF});
  ScriptedPeer peer([&](int s) { PlaySocks5(s, script, seen); });
  EXPECT_FALSE(Handshake(peer, Settings("socks5"), Json::Value(), false, {"t.test", "1"}));
  EXPECT_EQ(seen.Get(), Bytes({5, 1, 0}));  // nothing after the method selection
}

TEST(Socks5Proxy, ReplyCodes) {
  const char* general = "SOCKS5: General Failure or Failed to connect destination server.";
  struct Case {
    std::vector<std::string> reply;
    const char* failure;
  } cases[] = {
      {{Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: general SOCKS server failure."},
      {{Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: connection not allowed by ruleset."},
      {{Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: Network unreachable."},
      {{Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: Host unreachable."},
      {{Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: Connection refused."},
      {{Bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS: TTL expired."},
      {{Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: Command not supported."},
      {{Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: Address type not supported."},
      {{Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0})}, "SOCKS5: to X'FF' unassigned."},
      {{Bytes({5, 10, 0, 1, 0, 0, 0, 0, 0, 0})}, general},
      {{Bytes({5, 5})}, "SOCKS5: Connection refused."},  // short, but carries the code
      {{Bytes({5, 0, 0, 1, 0, 0, 0})}, general},         // code 0 but 7 bytes
      {{Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0})}, general},  // wrong version
      {{Bytes({5, 0, 0, 9, 0, 0, 0, 0, 0, 0})}, general},  // unknown address type
      {{Bytes({5})}, general},
      // Success forms: split, a bound name, an IPv6 bound address.
      {{Bytes({5, 0, 0}), Bytes({1, 1, 2}), Bytes({3, 4, 0, 80})}, nullptr},
      {{Bytes({5, 0, 0, 3, 4}) + "name" + Bytes({0, 80})}, nullptr},
      {{Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Bytes({0, 80})}, nullptr},
  };
  for (const auto& c : cases) {
    Seen seen;
    Socks5Script script;
    script.connect_reply = c.reply;
    script.tunnel = c.failure ? "" : "TUN";
    ScriptedPeer peer([&](int s) { PlaySocks5(s, script, seen); });
    LogCapture::Get().Clear();
    std::string after;
    const bool ok = Handshake(peer, Settings("socks5"), Json::Value(), false, {"t.test", "1"},
                              &after);
    EXPECT_EQ(ok, c.failure == nullptr) << (c.failure ? c.failure : "success");
    if (c.failure) {
      EXPECT_TRUE(LogCapture::Get().Contains(c.failure)) << c.failure << "\n"
                                                         << LogCapture::Get().All();
    } else {
      EXPECT_EQ(after, "TUN");  // the whole reply was taken, nothing more
    }
  }
}

// ---- Checks before anything is sent ----

// Runs a handshake that must fail before sending anything: the other end of
// a socket pair stays empty.
bool FailsSilently(const Json::Value& settings, const Json::Value& auth, bool auth_enabled,
                   const Proxy::Endpoint& target) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return false;
  const bool ok = Proxy(settings, auth, auth_enabled, target, 200).Run(pair[0]);
  char byte;
  const bool silent = ::recv(pair[1], &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  ::close(pair[0]);
  ::close(pair[1]);
  return !ok && silent;
}

TEST(ProxyHandshake, MalformedTargetsAndTypesSendNothing) {
  const Proxy::Endpoint bad_targets[] = {
      {"evil.test\r\nX-Injected: 1", "443"}, {"a b", "443"}, {"", "443"},
      {std::string("nul\0x", 5), "443"},     {std::string(256, 'a'), "443"},
      {"t.test", "0"}, {"t.test", "65536"},  {"t.test", "80x"}, {"t.test", ""},
  };
  for (const char* type : {"http", "socks4", "socks5"}) {
    for (const auto& target : bad_targets)
      EXPECT_TRUE(FailsSilently(Settings(type), Json::Value(), false, target))
          << type << " " << target.first << ":" << target.second;
  }
  // Unknown proxy types, including one in capitals.
  EXPECT_TRUE(FailsSilently(Settings("SOCKS5"), Json::Value(), false, {"t.test", "1"}));
  EXPECT_TRUE(FailsSilently(Settings("none"), Json::Value(), false, {"t.test", "1"}));
  // A "dns" that is not a boolean.
  Json::Value settings = Settings("socks5");
  settings["dns"] = "yes";
  EXPECT_TRUE(FailsSilently(settings, Json::Value(), false, {"t.test", "1"}));
  // SOCKS5 lengths are one byte; a SOCKS4 user id ends at its NUL.
  EXPECT_TRUE(FailsSilently(Settings("socks5"), Auth(std::string(256, 'u'), ""), true,
                            {"t.test", "1"}));
  EXPECT_TRUE(FailsSilently(Settings("socks4"), Auth(std::string("a\0b", 3), ""), true,
                            {"t.test", "1"}));
}

TEST(ProxyHandshake, SilentProxyEndsAtTheDeadline) {
  ScriptedPeer peer([&](int s) { ScriptedPeer::Read(s, 1 << 20); });
  for (const char* type : {"http", "socks4", "socks5"})
    EXPECT_FALSE(Handshake(peer, Settings(type), Json::Value(), false, {"t.test", "1"}, nullptr,
                           200))
        << type;
}

}  // namespace
}  // namespace corvane::Net
