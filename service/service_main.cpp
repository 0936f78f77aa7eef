#include "service/service_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"
#include "core/platform.h"
#include "core/settings_paths.h"
#include "core/tools.h"
#include "core/work_loop.h"
#include "service/signals.h"
#include "service/startup_checks.h"

namespace corvane {

namespace {

std::string g_strPidfile;

void on_exit() {
  if (!g_strPidfile.empty()) ::unlink(g_strPidfile.c_str());
}

// After the standard descriptors are closed, later files and sockets must
// not land on 0 to 2, where a stray write would reach them.
void PointStandardDescriptorsToNull() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  if (null > 2) ::close(null);
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// In the detached child: tells the waiting parent why it ends, and ends.
[[noreturn]] void FailDetached(int report, const std::string& reason) {
  WriteAll(report, "-" + reason);
  std::exit(1);
}

// In the parent: the child's word, "+" when it holds the pid file, else "-"
// and the reason; the parent's exit status.
int AwaitDetachedChild(int report) {
  std::string word;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(report, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    word.append(buffer, static_cast<size_t>(n));
  }
  if (word == "+") return 0;
  std::fprintf(stderr, "corvaned: %s\n",
               word.size() > 1 ? word.c_str() + 1
                               : "the background process ended before taking its pid file");
  return 1;
}

// Opens and locks the pid file and writes our pid at its start; false with
// the reason when another service holds it or it cannot be opened. The lock
// lasts the process: its descriptor is never closed.
bool TakePidFile(const std::string& path, std::string& problem) {
  auto log = CV_LOGGER(0);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) {
      const int error = errno;
      log.Error("can not open lock file\n");
      problem = "can not open pid file " + path + ": " + std::strerror(error);
      return false;
    }
    if (::lockf(fd, F_TLOCK, 0) != 0) {
      log.Error("can not lock file\n");
      ::close(fd);
      problem = "can not lock pid file " + path + ": another corvaned holds it";
      return false;
    }
    // A holder that was just ending removes the file before its lock goes:
    // a lock on that removed file would keep out nobody, so lock the file
    // that the path names now.
    struct stat held {}, named {};
    const bool same = ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                      held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (!same) {
      ::close(fd);
      if (attempt < 3) continue;
      problem = "can not lock pid file " + path + ": it keeps being replaced";
      return false;
    }
    char line[32];
    const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::getpid()));
    if (::pwrite(fd, line, static_cast<size_t>(length), 0) != length)
      log.Error("can not write lock file\n");
    g_strPidfile = path;
    std::atexit(on_exit);
    std::at_quick_exit(on_exit);
    return true;
  }
}

// Logging as the configuration sets it up, then the configuration's own
// problem in the log at error level (which the system log gets too): once,
// at start, whatever later reads of the file find.
void InitLogging(const std::string& config_problem) {
  Daemon::Instance()->Init();
  if (!config_problem.empty()) CV_LOGGER(0).Error("%s", config_problem.c_str());
}

void StartTask(bool process_mode) {
  auto log = CV_LOGGER(0);
  log.Info("Launching as %s at '%s'...", process_mode ? "process" : "daemon",
           Platform::GetHostname().c_str());
  if (!Daemon::Instance()->Start()) {
    log.Info("Failed to start the daemon");
    Core::WorkLoop::StopMain(-1);
  }
}

}  // namespace

void daemonize(const std::string& pidFile) {
  auto log = CV_LOGGER(0);
  // The detached child reports on this pipe whether it holds the pid file;
  // the starting command waits for that word, so a failure is said on its
  // standard error with its status rather than lost in the background.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "corvaned: pipe() failed: %s\n", std::strerror(errno));
    std::exit(1);
  }
  const pid_t child = ::fork();
  if (child < 0) {
    log.Error("fork() failed\n");
    std::fprintf(stderr, "corvaned: fork() failed: %s\n", std::strerror(errno));
    std::exit(1);
  }
  if (child > 0) {
    ::close(report[1]);
    std::exit(AwaitDetachedChild(report[0]));
  }
  ::close(report[0]);
  // Descriptors 0 to 2 are closed below; the report must not be one of them.
  if (report[1] <= 2) report[1] = ::fcntl(report[1], F_DUPFD_CLOEXEC, 3);
  ::umask(0);
  if (::setsid() < 0) {
    log.Error("setsid() failed\n");
    FailDetached(report[1], std::string("setsid() failed: ") + std::strerror(errno));
  }
  if (::chdir("/") != 0) {
    log.Error("chdir() failed\n");
    FailDetached(report[1], std::string("chdir(\"/\") failed: ") + std::strerror(errno));
  }
  ::close(0);
  ::close(1);
  ::close(2);
  PointStandardDescriptorsToNull();
  std::string problem;
  if (!TakePidFile(pidFile.empty() ? Settings::Paths::GetRun() + "corvaned.pid" : pidFile,
                   problem))
    FailDetached(report[1], problem);
  InstallSignalHandlers();
  WriteAll(report[1], "+");
  ::close(report[1]);
}

void ServiceMain(int argc, char** argv, const Daemon::Components* components) {
  bool process_mode = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--disable-daemonize") != 0) {
      std::fputs("usage: corvaned [--disable-daemonize]\n", stderr);
      std::exit(2);
    }
    process_mode = true;
  }
  const std::string problem = StartupProblem();
  if (!problem.empty()) {
    std::fprintf(stderr, "corvaned: %s\n", problem.c_str());
    std::exit(1);
  }
  // A configuration that does not read stops nothing, the service runs on
  // the defaults; but its operator must hear of it, as of the problems
  // below: on standard error now, while it is still the starting command's.
  const std::string config = ConfigFileProblem();
  if (!config.empty()) std::fprintf(stderr, "corvaned: %s\n", config.c_str());
  const std::string link = ControlLinkProblem();
  if (!link.empty()) {
    // Said where the user looks: the starting command's standard error (the
    // unit's status under a service manager), the log and the system log.
    InitLogging(config);
    CV_LOGGER(0).Error("%s", link.c_str());
    std::fprintf(stderr, "corvaned: %s\n", link.c_str());
    std::fflush(nullptr);
    std::quick_exit(1);
  }
  const std::string pid_file = Settings::Paths::GetRun() + "corvaned.pid";
  if (process_mode) {
    // One service per root in either mode: a second one would take the
    // clients' port in main.conf away from the first.
    std::string taken;
    if (!TakePidFile(pid_file, taken)) {
      std::fprintf(stderr, "corvaned: %s\n", taken.c_str());
      std::exit(1);
    }
    InstallSignalHandlers();
  } else {
    daemonize(pid_file);
  }
  Core::Tools::SetThreadName("main");
  Daemon* daemon = Daemon::Instance();
  if (components) daemon->SetComponents(*components);
  InitLogging(config);
  Core::WorkLoop::GetMain()->Perform([process_mode] { StartTask(process_mode); });
  const int code = Core::WorkLoop::RunMain();
  // Connection and watcher threads may still be winding down: the process
  // ends without destroying the static objects they use.
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace corvane
