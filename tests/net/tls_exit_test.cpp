// A process that exits while threads still do TLS work (hand-offs an owner
// stopped waiting for) must neither crash nor hang in its exit.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/ssl_context.h"

namespace corvane {
namespace {

constexpr int kChildren = 20;
constexpr int kThreads = 32;

// Contexts, connections, random bytes and digests, over and over: every call
// leans on the library's global state.
void TlsWork(std::atomic<int>& started) {
  bool counted = false;
  for (;;) {
    const SSL::Context context = SSL::CreateContextDH();
    ::SSL* connection = context ? SSL_new(context.get()) : nullptr;
    unsigned char bytes[32];
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    RAND_bytes(bytes, sizeof bytes);
    EVP_Digest(bytes, sizeof bytes, digest, &length, EVP_sha256(), nullptr);
    SSL_free(connection);
    if (!counted) {
      counted = true;
      ++started;
    }
  }
}

[[noreturn]] void Child() {
  SSL::Initialize();
  static std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i) std::thread(TlsWork, std::ref(started)).detach();
  while (started.load() < kThreads) std::this_thread::yield();
  std::exit(0);
}

TEST(TlsExit, ThreadsStillEndingWhenTheProcessExitsNeitherCrashNorHangIt) {
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Child();
    children.push_back(pid);
  }
  // Generous: a loaded machine is slow, a hung exit never ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (const pid_t pid : children) {
    int status = 0;
    pid_t ended = 0;
    while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (ended == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "child " << pid << " hung in its exit";
      continue;
    }
    ASSERT_EQ(ended, pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child " << pid << " ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

}  // namespace
}  // namespace corvane
