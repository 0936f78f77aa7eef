#include "service/signals.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/logging.h"
#include "core/signal_line.h"
#include "core/tools.h"
#include "core/work_loop.h"
#include "service/daemon.h"

namespace corvane {

namespace {

std::atomic<bool> g_stopping{false};
// The thread that takes the stop signals (its kernel id), once it runs.
std::atomic<pid_t> g_watcher{0};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kFaultSignals[] = {SIGFPE, SIGILL, SIGSEGV, SIGABRT};

// Runs only on a thread made before the stop signals were blocked (a test
// program's stand-ins): the stop goes on to the watcher, which takes it.
void StopSignalHandler(int sig) {
  const int saved = errno;
  if (const pid_t watcher = g_watcher.load(); watcher > 0)
    ::syscall(SYS_tgkill, ::getpid(), watcher, sig);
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

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// The one thread that takes the stop signals: every other thread blocks
// them, so a stop is served at once whatever the others are doing (under
// ThreadSanitizer a handler on a thread parked in a wait ran only when that
// wait ended, up to half a minute later).
void WatchSignals(sigset_t set, std::promise<void>* running) {
  Core::Tools::SetThreadName("signals");
  g_watcher.store(static_cast<pid_t>(::syscall(SYS_gettid)));
  running->set_value();
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    Core::WorkLoop::GetMain()->Perform([sig] { ServeSignal(sig); });
  }
}

}  // namespace

void InstallSignalHandlers() {
  // Called before the service makes any thread: all of them inherit the mask.
  static std::atomic<bool> installed{false};
  if (!installed.exchange(true)) {
    const sigset_t stop = StopSignals();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &stop, nullptr); rc != 0) {
      CV_LOGGER(0).Error("Failed to block the stop signals: %d", rc);
      std::exit(1);
    }
    std::promise<void> running;
    std::thread(WatchSignals, stop, &running).detach();
    running.get_future().wait();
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
