#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform.h"
#include "core/socket_diag.h"
#include "testing/sock_diag/scripted_socket_diag.h"
#include "tests/support/loopback.h"
#include "tests/support/process.h"
#include "tests/support/temp_root.h"

extern char** environ;

namespace corvane {
namespace {

sockaddr_in V4(const char* address, uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &out.sin_addr);
  return out;
}

sockaddr_in6 V6(const char* address, uint16_t port) {
  sockaddr_in6 out{};
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(port);
  ::inet_pton(AF_INET6, address, &out.sin6_addr);
  return out;
}

const sockaddr* Raw(const void* address) { return static_cast<const sockaddr*>(address); }

constexpr const char* kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// Where the kernel gives no answer, the table of the private root does.
TEST(ConsoleUserTest, TheExactPairOfEndpointsPicksTheRow) {
  testing::ScriptedSocketDiag no_answer;
  testing::TempRoot root;
  // 127.0.0.1:40000 <-> 127.0.0.1:11235 (0x2BE3), client port 0x9C40.
  root.WriteFile("/proc/net/tcp",
                 std::string(kTcpHeading) +
                     // the server's own end, owned by root
                     "   0: 0100007F:2BE3 0100007F:9C40 01 00000000:00000000 00:00000000 "
                     "00000000     0        0 1 1 0 20 4 30 10 -1\n"
                     // another client of the same server, root's
                     "   1: 0100007F:9C41 0100007F:2BE3 01 00000000:00000000 00:00000000 "
                     "00000000     0        0 2 1 0 20 4 30 10 -1\n"
                     // the same ports from another local address, not established
                     "   2: 0200007F:9C40 0100007F:2BE3 06 00000000:00000000 00:00000000 "
                     "00000000     0        0 3 1 0 20 4 30 10 -1\n"
                     "   3: 0100007F:9C40 0100007F:2BE3 01 00000000:00000000 00:00000000 "
                     "00000000 65534        0 4 1 0 20 4 30 10 -1\n");
  root.WriteFile("/proc/net/tcp6",
                 std::string(kTcpHeading) +
                     "   0: 00000000000000000000000001000000:9C42 "
                     "00000000000000000000000001000000:2BE3 01 00000000:00000000 00:00000000 "
                     "00000000 65534        0 5 1 0 20 4 30 10 -1\n"
                     "   1: 0000000000000000FFFF00000100007F:9C43 "
                     "0000000000000000FFFF00000100007F:2BE3 01 00000000:00000000 00:00000000 "
                     "00000000     0        0 6 1 0 20 4 30 10 -1\n");
  const auto server = V4("127.0.0.1", 11235);
  const auto server6 = V6("::1", 11235);
  const auto mapped_server = V6("::ffff:127.0.0.1", 11235);
  struct Case {
    const char* name;
    const sockaddr* client;
    const sockaddr* server;
    std::string expected;
  };
  const auto client = V4("127.0.0.1", 40000);
  const auto mapped_client = V6("::ffff:127.0.0.1", 40000);
  const auto other_client = V4("127.0.0.1", 40001);
  const auto unknown_client = V4("127.0.0.1", 40009);
  const auto client6 = V6("::1", 40002);
  const auto mapped_v6_row = V6("::ffff:127.0.0.1", 40003);
  const Case cases[] = {
      {"client end of a v4 connection", Raw(&client), Raw(&server), "nobody"},
      {"the same seen through a dual-stack socket", Raw(&mapped_client), Raw(&mapped_server),
       "nobody"},
      {"another client", Raw(&other_client), Raw(&server), "root"},
      {"the server's own end never counts", Raw(&server), Raw(&client), "root"},
      {"no row", Raw(&unknown_client), Raw(&server), ""},
      {"an IPv6 client", Raw(&client6), Raw(&server6), "nobody"},
      {"a mapped row in tcp6", Raw(&mapped_v6_row), Raw(&server), "root"},
      {"no address", nullptr, Raw(&server), ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Platform::GetConsoleUser(c.client, c.server), c.expected) << c.name;
}

// A loopback listener on a port the kernel picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto address = V4("127.0.0.1", 0);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, Raw(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  sockaddr_in Address() const { return V4("127.0.0.1", port_); }
  // A connection to it: the client's end and the accepted one, -1 when
  // either could not be had.
  std::pair<int, int> ConnectOne() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = Address();
    if (client < 0 || ::connect(client, Raw(&address), sizeof address) != 0) {
      if (client >= 0) ::close(client);
      return {-1, -1};
    }
    return {client, Accept()};
  }
  // -1 after 20 s without a client.
  int Accept() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(ConsoleUserTest, OwnConnectionBelongsToThisUser) {
  testing::RealRoot real;  // the live /proc/net/tcp
  Listener listener;
  const auto [client, accepted] = listener.ConnectOne();
  ASSERT_GE(accepted, 0);
  EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), Platform::GetConsoleUser());
  ::close(client);
  ::close(accepted);
}

// "/proc/net/tcp" rows (in the private root) that name `client` -> `server`
// as established and owned by uid 65534.
void WriteTableNamingNobody(const testing::TempRoot& root, const sockaddr_in& client,
                            const sockaddr_in& server) {
  char row[160];
  std::snprintf(row, sizeof row,
                "   0: %08X:%04X %08X:%04X 01 00000000:00000000 00:00000000 00000000 65534 "
                "       0 9 1 0 20 4 30 10 -1\n",
                client.sin_addr.s_addr, ntohs(client.sin_port), server.sin_addr.s_addr,
                ntohs(server.sin_port));
  root.WriteFile("/proc/net/tcp", std::string(kTcpHeading) + row);
  root.WriteFile("/proc/net/tcp6", kTcpHeading);
}

sockaddr_in LocalEnd(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

// The kernel names the owner of the very socket, table or no table; the
// table of the private root speaks only where the kernel gives no answer.
TEST(ConsoleUserTest, TheKernelNamesTheOwnerBeforeTheTable) {
  testing::TempRoot root;
  Listener listener;
  const auto [client, accepted] = listener.ConnectOne();
  ASSERT_GE(accepted, 0);
  const std::string me = Platform::GetConsoleUser();
  EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), me) << "no table in the root";
  WriteTableNamingNobody(root, LocalEnd(client), listener.Address());
  EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), me) << "a table that says otherwise";
  {
    testing::ScriptedSocketDiag no_answer;
    EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), "nobody");
    EXPECT_EQ(no_answer.Queries(), 1);
    std::filesystem::remove(root / "/proc/net/tcp");
    EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), "");
  }
  ::close(client);
  ::close(accepted);
}

// A client end that is closing or closed is nobody's, whatever the kernel
// says of its uid (0 in TIME_WAIT) and whatever an old table says.
TEST(ConsoleUserTest, AClientEndNoLongerEstablishedBelongsToNobody) {
  testing::TempRoot root;
  Listener listener;
  const auto [client, accepted] = listener.ConnectOne();
  ASSERT_GE(accepted, 0);
  const sockaddr_in server = listener.Address();
  const sockaddr_in client_end = LocalEnd(client);
  WriteTableNamingNobody(root, client_end, server);
  ASSERT_EQ(Platform::GetConsoleUser(Raw(&client_end), Raw(&server)), Platform::GetConsoleUser());
  ::close(client);  // FIN_WAIT2 once the server's end has seen the end
  pollfd ended{accepted, POLLIN, 0};
  ASSERT_EQ(::poll(&ended, 1, 20000), 1);
  EXPECT_EQ(Platform::GetConsoleUser(Raw(&client_end), Raw(&server)), "") << "FIN_WAIT2";
  ::close(accepted);
  Core::TcpEndpoint local, remote;
  ASSERT_TRUE(Core::ToTcpEndpoint(Raw(&client_end), local) && Core::ToTcpEndpoint(Raw(&server), remote));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::optional<Core::SocketDiag::Socket> seen;
  while (std::chrono::steady_clock::now() < deadline &&
         (!(seen = Core::SocketDiag::Instance().Find(local, remote)) || seen->state != 6))
    ::usleep(10000);
  ASSERT_TRUE(seen && seen->state == 6) << "the kernel shows the client end in TIME_WAIT";
  EXPECT_EQ(Platform::GetConsoleUser(Raw(&client_end), Raw(&server)), "") << "TIME_WAIT";
}

// A local user made for one test and removed afterwards, whatever happens.
class ScopedUser {
 public:
  ScopedUser() : name_("cvtest" + std::to_string(::getpid())) {
    for (int attempt = 0; attempt < 20 && !made_; ++attempt) {
      // 9: the name exists already (a previous run that was killed).
      int status = testing::RunProgram({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                                        "/usr/sbin/nologin", name_});
      if (status == 9) {
        testing::RunProgram({"/usr/sbin/userdel", name_});
        continue;
      }
      made_ = status == 0;
      if (!made_) ::usleep(100000);  // the user database is locked by another run
    }
  }
  ~ScopedUser() {
    if (made_) testing::RunProgram({"/usr/sbin/userdel", name_});
  }
  bool Made() const { return made_; }
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  bool made_ = false;
};

TEST(ConsoleUserTest, ConnectionOfAnotherLocalUserBelongsToThatUser) {
  testing::RealRoot real;  // the live /proc/net/tcp
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to add a user";
  ScopedUser user;
  if (!user.Made()) GTEST_SKIP() << "useradd is not available";
  Listener listener;
  // The client side runs as the new user; it sends one byte, then waits for
  // one byte back so its end stays established while the server asks.
  const std::string script =
      "import socket\n"
      "s = socket.create_connection(('127.0.0.1', " + std::to_string(listener.Port()) + "))\n"
      "s.sendall(b'x')\n"
      "s.recv(1)\n";
  std::vector<std::string> arguments = {"setpriv",     "--reuid",  user.Name(), "--regid",
                                        user.Name(),   "--clear-groups", "/usr/bin/python3",
                                        "-c",          script};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Ended whichever way the test ends: left waiting for its byte, the client
  // would outlive the test and keep its user from being removed.
  struct Client {
    pid_t pid = 0;
    ~Client() {
      if (pid > 0) testing::EndChild(pid, "the other user's client", std::chrono::seconds(0));
    }
  } child;
  ASSERT_EQ(::posix_spawnp(&child.pid, "setpriv", nullptr, nullptr, argv.data(), environ), 0);

  // A connection of this process's user is open at the same time.
  int own = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = V4("127.0.0.1", listener.Port());
  ASSERT_EQ(::connect(own, Raw(&address), sizeof address), 0);

  std::vector<std::string> owners;
  for (int i = 0; i < 2; ++i) {
    int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length);
    sockaddr_in mine{};
    length = sizeof mine;
    ::getsockname(own, reinterpret_cast<sockaddr*>(&mine), &length);
    if (peer.sin_port == mine.sin_port) {
      EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), Platform::GetConsoleUser());
    } else {
      char byte = 0;
      ASSERT_TRUE(testing::BoundReads(accepted));
      ASSERT_EQ(::recv(accepted, &byte, 1, 0), 1);
      EXPECT_EQ(Platform::GetConsoleUserOfConnection(accepted), user.Name());
      ASSERT_EQ(::send(accepted, "y", 1, MSG_NOSIGNAL), 1);
    }
    ::close(accepted);
  }
  ::close(own);
  const pid_t client = std::exchange(child.pid, 0);
  const int status = testing::EndChild(client, "the other user's client", std::chrono::seconds(30));
  EXPECT_EQ(testing::ExitStatus(status), 0) << status;
}

}  // namespace
}  // namespace corvane
