#include "service/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "core/logging.h"
#include "core/signal_line.h"
#include "core/tools.h"
#include "core/work_loop.h"
#include "service/daemon.h"

namespace corvane {

namespace {

int g_signal_pipe[2] = {-1, -1};
std::atomic<bool> g_stopping{false};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT};

void StopSignalHandler(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t written = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

// Async-signal-safe only: the fault may have struck inside malloc or under
// the logging lock, so one line goes straight to stderr and the signal is
// raised again with its default action (a core, a restart by the manager).
void FaultSignalHandler(int sig) {
  char line[32];
  const size_t length = Core::FormatSignalLine("Got signal ", sig, line, sizeof line);
  Core::WriteAll(STDERR_FILENO, line, length);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void ServeSignal(int sig) {
  CV_LOGGER(0).Warning("Got signal %d", sig);
  log_backtrace();
  if (g_stopping.exchange(true)) return;  // the first stop is under way
  Daemon::Instance()->Reset();
  Core::WorkLoop::StopMain(sig);
}

void WatchSignals() {
  Core::Tools::SetThreadName("signals");
  for (;;) {
    unsigned char byte = 0;
    const ssize_t got = ::read(g_signal_pipe[0], &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got != 1) return;
    const int sig = byte;
    Core::WorkLoop::GetMain()->Perform([sig] { ServeSignal(sig); });
  }
}

}  // namespace

void InstallSignalHandlers() {
  if (g_signal_pipe[0] < 0) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      CV_LOGGER(0).Error("Failed to make the signal pipe: %d", errno);
      std::exit(1);
    }
    std::thread(WatchSignals).detach();
  }
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = StopSignalHandler;
  for (int sig : kStopSignals) ::sigaction(sig, &action, nullptr);
  action.sa_handler = FaultSignalHandler;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  for (int sig : kFaultSignals) ::sigaction(sig, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void log_backtrace() {
  auto log = CV_LOGGER(0);
  void* frames[255];
  const int count = ::backtrace(frames, 255);
  char** symbols = ::backtrace_symbols(frames, count);
  log.Warning("backtrace:");
  for (int i = 0; i < count; ++i) log.Warning("#%d: %s", i, symbols ? symbols[i] : "?");
  std::free(symbols);
}

}  // namespace corvane
