#include "service/service_main.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/logging.h"
#include "core/platform.h"
#include "core/system_root.h"
#include "core/tools.h"
#include "core/work_loop.h"
#include "service/signals.h"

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
  const pid_t child = ::fork();
  if (child < 0) {
    log.Error("fork() failed\n");
    std::exit(1);
  }
  if (child > 0) std::exit(0);
  ::umask(0);
  if (::setsid() < 0) {
    log.Error("setsid() failed\n");
    std::exit(1);
  }
  if (::chdir("/") != 0) {
    log.Error("chdir() failed\n");
    std::exit(1);
  }
  ::close(0);
  ::close(1);
  ::close(2);
  PointStandardDescriptorsToNull();
  g_strPidfile = pidFile.empty() ? Core::SystemPath("/var/run/corvaned.pid") : pidFile;
  const int fd = ::open(g_strPidfile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    log.Error("can not open lock file\n");
    g_strPidfile.clear();
    std::exit(1);
  }
  if (::lockf(fd, F_TLOCK, 0) != 0) {
    log.Error("can not lock file\n");
    g_strPidfile.clear();
    std::exit(1);
  }
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%d\n", static_cast<int>(::getpid()));
  if (::pwrite(fd, line, static_cast<size_t>(length), 0) != length) {
    log.Error("can not write lock file\n");
  }
  std::atexit(on_exit);
  std::at_quick_exit(on_exit);
  InstallSignalHandlers();
}

void ServiceMain(int argc, char** argv, const Daemon::Components* components) {
  bool process_mode = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--disable-daemonize") == 0) process_mode = true;
  }
  if (process_mode) {
    InstallSignalHandlers();
  } else {
    daemonize(Core::SystemPath("/var/run/corvaned.pid"));
  }
  Core::Tools::SetThreadName("main");
  Daemon* daemon = Daemon::Instance();
  if (components) daemon->SetComponents(*components);
  daemon->Init();
  Core::WorkLoop::GetMain()->Perform([process_mode] { StartTask(process_mode); });
  const int code = Core::WorkLoop::RunMain();
  // Connection and watcher threads may still be winding down: the process
  // ends without destroying the static objects they use.
  std::fflush(nullptr);
  std::quick_exit(code);
}

}  // namespace corvane
