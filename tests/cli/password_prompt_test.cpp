// The password prompt in a pseudo-terminal made here: nothing echoed, echo
// off while it waits, and the terminal restored on every way out, signals
// included.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/password_prompt.h"
#include "tests/support/pty_child.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// A child process at the password prompt on the slave side of a pty.
class PromptInPty : public PtyChild {
 public:
  PromptInPty()
      : PtyChild([] {
          cli::SecretText password;
          cli::PromptPassword(stdout, 0, password);
          struct termios attributes;
          const bool echo = ::tcgetattr(0, &attributes) == 0 && (attributes.c_lflag & ECHO) != 0;
          std::printf("[%s] echo=%d\n", password.Text().c_str(), echo ? 1 : 0);
          std::fflush(stdout);
          ::_exit(0);
        }) {}

  // Reads until `text` was seen or 10 s passed; everything read so far.
  std::string ReadUntil(const std::string& text) { return PtyChild::ReadUntil(text, 10s); }
  void Write(const std::string& text) { ASSERT_TRUE(PtyChild::Write(text)); }
};

TEST(PasswordPromptTest, ReadsALineWithoutEcho) {
  struct Case {
    std::string typed;
    std::string shown;  // what the terminal shows after the prompt
  };
  const Case cases[] = {
      {"a b\n", "\r\n[a b] echo=1\r\n"},
      {"secret\n", "\r\n[secret] echo=1\r\n"},
      {"\x04", "\r\n[] echo=1\r\n"},  // end of input
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    PromptInPty pty;
    ASSERT_TRUE(pty.Started());
    EXPECT_EQ(pty.ReadUntil("Password: "), "Password: ");
    // The prompt was printed after the echo went off.
    EXPECT_FALSE(pty.EchoOn());
    pty.Write(c.typed);
    const int status = pty.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Nothing typed shows but the probe's own line.
    EXPECT_EQ(pty.ReadUntil(c.shown), "Password: " + c.shown);
    EXPECT_TRUE(pty.EchoOn());
  }
}

TEST(PasswordPromptTest, SignalsRestoreTheTerminalAndStillEndTheProcess) {
  struct Case {
    const char* name;
    int signal_number;
    std::string keys;  // typed instead of sending the signal
  };
  const Case cases[] = {
      {"Ctrl-C", SIGINT, "\x03"},
      {"TERM", SIGTERM, ""},
      {"HUP", SIGHUP, ""},
      {"Ctrl-\\", SIGQUIT, "\x1c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptInPty pty;
    ASSERT_TRUE(pty.Started());
    pty.ReadUntil("Password: ");
    pty.Write("half");
    ASSERT_FALSE(pty.EchoOn());
    if (c.keys.empty()) {
      ::kill(pty.Pid(), c.signal_number);
    } else {
      pty.Write(c.keys);
    }
    const int status = pty.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number) << status;
    EXPECT_TRUE(pty.EchoOn());
    EXPECT_EQ(pty.ReadUntil("half").find("half"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::testing
