#include "gui/gui_main.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "core/file_writer.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/rotating_file_writer.h"
#include "core/settings_global.h"
#include "core/settings_paths.h"
#include "core/signal_line.h"
#include "core/tools.h"
#include "gui/main_window.h"

namespace corvane::gui {

namespace {

constexpr int kLogChannel = 0;
constexpr int kLogFileLimit = 1048576;
constexpr int kLogFileCopies = 5;
constexpr const char* kSignalTag = "void signal_handler(int)";

// Termination signals reach the main thread through this pipe.
int signal_pipe[2] = {-1, -1};
// The log file a fatal signal's line goes to, fixed before any signal can
// come; empty without a log file.
char crash_log_path[4096] = {};

void SetUpLogging() {
  // The level is the administrator's, in main.conf; a user's gui.conf does
  // not change it.
  const int level =
      Settings::Global::Get("gui_log_level", static_cast<int>(Core::Logging::kDebug));
  // Empty for a user without a home of their own: the lines go to standard
  // error only.
  const std::string directory = Settings::Paths::GetLogs(Platform::IsLaunchedAsRoot());
  Core::Logging::SetLevel(level, kLogChannel);
  if (!directory.empty()) {
    Core::Logging::AddWriter(Core::Logging::CreateRotatingFileWriter(directory, "gui", ".log",
                                                                     kLogFileLimit, kLogFileCopies),
                             kLogChannel);
    const std::string file = directory + "/gui.log";
    if (file.size() < sizeof crash_log_path)
      std::memcpy(crash_log_path, file.c_str(), file.size() + 1);
  }
  Core::Logging::AddWriter(Core::Logging::GetStderrWriter(), kLogChannel);
}

// A fault: its line goes to the log and to standard error with nothing but
// write, then the signal's default action ends the process, so the crash is
// never reported as a normal end.
void FatalSignalHandler(int signal_number) {
  char line[96];
  const size_t length =
      Core::FormatSignalLine("FATAL void signal_handler(int) Got signal ", signal_number, line,
                             sizeof line);
  if (crash_log_path[0] != '\0') {
    const int fd = ::open(crash_log_path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
      Core::WriteAll(fd, line, length);
      ::close(fd);
    }
  }
  Core::WriteAll(STDERR_FILENO, line, length);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

// A termination request: handed to the main thread, which ends the loop.
void TerminationSignalHandler(int signal_number) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal_number);
  if (::write(signal_pipe[1], &number, 1) < 0) {
    // A full pipe already holds a request to end.
  }
  errno = saved;
}

void InstallSignalHandlers() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) signal_pipe[0] = signal_pipe[1] = -1;
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = FatalSignalHandler;
  action.sa_flags = SA_RESETHAND;
  for (const int fault : {SIGFPE, SIGILL, SIGSEGV, SIGABRT}) ::sigaction(fault, &action, nullptr);
  if (signal_pipe[1] >= 0) {
    action.sa_handler = TerminationSignalHandler;
    action.sa_flags = SA_RESTART;
    for (const int end : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(end, &action, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int Main(int argc, char** argv) {
  SetUpLogging();
  Core::Tools::SetThreadName("main");
  std::set_terminate([] { std::abort(); });
  InstallSignalHandlers();

  QApplication application(argc, argv);
  std::unique_ptr<QSocketNotifier> notifier;
  if (signal_pipe[0] >= 0) {
    notifier = std::make_unique<QSocketNotifier>(signal_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
      unsigned char number = 0;
      while (::read(signal_pipe[0], &number, 1) == 1)
        Core::Logging::Logger(kSignalTag, kLogChannel).Warning("Got signal %d", number);
      QCoreApplication::exit(0);
    });
  }

  auto window = std::make_unique<MainWindow>();
  window->show();
  const int result = QApplication::exec();
  window.reset();
  notifier.reset();
  return result;
}

}  // namespace corvane::gui
