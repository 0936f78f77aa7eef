// TLS transport throughput over loopback, printed beside the openssl
// command's own client on the same run: both send the same bytes with the
// control link's anonymous suite (the one this machine's library offers) to
// one `openssl s_server` sink, timed until the server has taken everything
// and ended.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/file_writer.h"
#include "core/logging.h"
#include "net/ssl_context.h"
#include "net/ssl_transport.h"
#include "tests/net/tls_support.h"
#include "tests/support/loopback.h"

// Two timed transfers run one after the other, each into its own fresh server process. main builds
// one patterned block, sends it repeatedly through our transport, then has the command-line client
// send the same bytes from a temporary file. Each clock starts once the server is listening and
// stops when WaitServer has reaped it, so handshake and teardown count in both figures.
// StartServer must succeed before WaitServer is called, because the latter joins the thread that
// the former starts.
extern char** environ;

namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

// A started server must go through WaitServer before it is destroyed: destroying a joinable
// std::thread calls std::terminate.
struct Server {
  pid_t pid = -1;
  int input = -1;  // held open: the server ends at the end of its input
  int port = 0;
  std::thread drain;
};

// A negative `in` or `out` leaves that stream inherited; `out` takes both stdout and stderr.
// argv[0] is used as a path, with no PATH search. Returns -1 when the process could not be
// started.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, out, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A sink that discards what it receives and ends after one connection.
// `dhparam` names the group file for the finite-field suite; empty for the
// elliptic-curve one.
bool StartServer(const std::string& dhparam, Server& server) {
  int out[2], in[2];
  // Close-on-exec keeps our pipe ends out of the children. A server that inherited the write end
  // of its own input would never see that input end.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<std::string> argv{kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-nocert",
                                "-cipher", corvane::testing::LibraryAnonymousCipherArgument(),
                                "-naccept", "1"};
  if (!dhparam.empty()) argv.insert(argv.end(), {"-dhparam", dhparam});
  server.pid = Spawn(argv, in[0], out[1]);
  ::close(out[1]);
  ::close(in[0]);
  server.input = in[1];
  std::string seen;
  char buffer[65536];
  // Reads until a newline follows "ACCEPT ", since the line may arrive in pieces. While the word
  // is absent the inner find gives npos, the outer one then gives npos too, and reading goes on.
  while (seen.find('\n', seen.find("ACCEPT ")) == std::string::npos) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<size_t>(n));
  }
  const size_t at = seen.find("ACCEPT ");
  const size_t colon = seen.find(':', at);
  server.port = std::atoi(seen.c_str() + colon + 1);
  // Keeps the output pipe from filling, which would block the server in mid-transfer. The thread
  // owns the descriptor and ends when the server's exit closes the other end.
  server.drain = std::thread([fd = out[0]] {
    char sink[65536];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  });
  return server.port > 0;
}

void WaitServer(Server& server) {
  ::waitpid(server.pid, nullptr, 0);
  // Joined after waitpid, as the drain sees the end of its pipe only once the server is gone.
  server.drain.join();
  ::close(server.input);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const size_t total = mebibytes << 20;
  // Four chunks make one MiB, so any whole number of MiB is sent without a partial chunk; 256 MiB
  // is 1024 chunks.
  constexpr size_t kChunk = 256u << 10;
  corvane::SSL::Initialize();
  corvane::Core::Logging::AddWriter(corvane::Core::Logging::GetStderrWriter(), 0);
  corvane::Core::Logging::SetLevel(corvane::Core::Logging::kWarning, 0);

  const std::string suite = corvane::testing::LibraryAnonymousSuite();
  if (suite.empty()) {
    std::fprintf(stderr, "the TLS library offers none of %s\n",
                 corvane::SSL::AnonymousSuites().c_str());
    return 1;
  }
  char directory[] = "/tmp/corvane-bench-XXXXXX";
  if (!::mkdtemp(directory)) return 1;
  const std::string dhparam =
      suite == "ADH-AES256-SHA" ? std::string(directory) + "/dh.pem" : std::string();
  const std::string payload = std::string(directory) + "/payload";
  if (!dhparam.empty() &&
      ::system(("/usr/bin/openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_2048 -out " +
                dhparam + " 2>/dev/null")
                   .c_str()) != 0) {
    std::fprintf(stderr, "openssl genpkey made no group file\n");
    return 1;
  }
  std::string block(kChunk, '\0');
  for (size_t i = 0; i < kChunk; ++i) block[i] = static_cast<char>(i * 131 + 17);
  {
    FILE* file = std::fopen(payload.c_str(), "wb");
    for (size_t done = 0; done < total; done += kChunk) std::fwrite(block.data(), 1, kChunk, file);
    std::fclose(file);
  }

  // Ours: one transport, synchronous sends, then close-notify.
  Server server;
  if (!StartServer(dhparam, server)) {
    std::fprintf(stderr, "openssl s_server did not start\n");
    return 1;
  }
  auto started = std::chrono::steady_clock::now();
  auto transport = corvane::IO::CreateSSLTransport("bench", corvane::testing::ConnectLoopback(server.port),
                                                   corvane::SSL::CreateContextDH(), false);
  if (!transport) {
    std::fprintf(stderr, "handshake with openssl s_server failed\n");
    // Leaves without running destructors, as the server's drain thread is still joinable here.
    std::_Exit(1);
  }
  for (size_t done = 0; done < total; done += kChunk)
    if (transport->Send(block.data(), kChunk) != static_cast<int>(kChunk)) {
      std::fprintf(stderr, "send failed\n");
      std::_Exit(1);
    }
  // Must precede the wait: the server ends only after its single connection does.
  transport->Shutdown();
  WaitServer(server);
  const double ours = Seconds(started);

  // The openssl command's client sending the same bytes from a file.
  Server reference;
  if (!StartServer(dhparam, reference)) return 1;
  const int input = ::open(payload.c_str(), O_RDONLY | O_CLOEXEC);
  const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  started = std::chrono::steady_clock::now();
  // -quiet alone would keep the client open after its input ends; -no_ign_eof makes it finish
  // there, which lets the server end. Starting this process counts in its time.
  const pid_t client =
      Spawn({kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(reference.port),
             "-cipher", corvane::testing::LibraryAnonymousCipherArgument(), "-tls1_2", "-quiet",
             "-no_ign_eof"},
            input, quiet);
  ::waitpid(client, nullptr, 0);
  WaitServer(reference);
  const double theirs = Seconds(started);
  ::close(input);
  ::close(quiet);
  ::unlink(payload.c_str());
  if (!dhparam.empty()) ::unlink(dhparam.c_str());
  ::rmdir(directory);

  const double mib = static_cast<double>(mebibytes);
  std::printf("TLS send over loopback, %s, %zu MiB\n", suite.c_str(), mebibytes);
  std::printf("  corvane transport : %8.1f MiB/s\n", mib / ours);
  std::printf("  openssl s_client  : %8.1f MiB/s\n", mib / theirs);
  // Both sent the same volume, so the inverse ratio of times is the ratio of speeds: 0.5 s against
  // 0.64 s for 256 MiB is 512 against 400 MiB/s, or 1.28.
  std::printf("  ratio (ours/openssl): %.2f\n", theirs / ours);
  return 0;
}
