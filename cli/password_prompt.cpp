#include "cli/password_prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace corvane::cli {

namespace {

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal handler needs; written before the handlers go in.
struct termios g_saved_attributes;
volatile sig_atomic_t g_saved_fd = -1;

void RestoreAndDie(int signal_number) {
  const int fd = g_saved_fd;
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_attributes);
  // SA_RESETHAND put the default action back; SA_NODEFER lets it run now.
  ::raise(signal_number);
}

// Echo off for the life of the object, on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    struct termios attributes;
    if (::tcgetattr(fd, &attributes) != 0) return;  // not a terminal: read all the same
    g_saved_attributes = attributes;
    g_saved_fd = fd;
    struct sigaction action {};
    action.sa_handler = &RestoreAndDie;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
      ::sigaction(kRestoringSignals[i], &action, &previous_[i]);
    attributes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSANOW, &attributes);
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSANOW, &g_saved_attributes);
    g_saved_fd = -1;
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i)
      ::sigaction(kRestoringSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
  struct sigaction previous_[std::size(kRestoringSignals)] {};
};

}  // namespace

SecretText::~SecretText() { ::explicit_bzero(text_.data(), text_.capacity()); }

void SecretText::Append(char c) {
  if (text_.size() == text_.capacity()) {
    std::string larger;
    larger.reserve(text_.capacity() < 64 ? 128 : text_.capacity() * 2);
    larger.assign(text_);
    ::explicit_bzero(text_.data(), text_.capacity());
    text_.swap(larger);
  }
  text_.push_back(c);
}

void PromptPassword(std::FILE* out, int in_fd, SecretText& password) {
  {
    EchoOff echo_off(in_fd);
    std::fputs("Password: ", out);
    std::fflush(out);
    for (;;) {
      char c;
      const ssize_t got = ::read(in_fd, &c, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || c == '\n') break;
      password.Append(c);
    }
  }
  // The user's Enter was not echoed.
  std::fputs("\n", out);
  std::fflush(out);
}

bool IsUnusablePassword(const std::string& password) {
  if (password.empty()) return true;
  for (const char c : password)
    if (std::isspace(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace corvane::cli
