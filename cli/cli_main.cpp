#include "cli/cli_main.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/command_line_veltrix.h"
#include "control/cv_api.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/rotating_file_writer.h"
#include "core/settings_paths.h"

namespace corvane::cli {

namespace {

constexpr int kLogChannel = 0;
constexpr int kLogLevel = Core::Logging::kDebug;
constexpr int kLogFileLimit = 1048576;
constexpr int kLogFileCopies = 3;
constexpr const char* kHidden = "*****";

// Takes the lines of a run that has nowhere private to keep them, so that
// neither the client nor the library opens a log file.
class DiscardWriter : public Core::Logging::Writer {
 public:
  void VLog(int, const char*, const char*, va_list) override {}
};

// The per-user log directory needs a home of the user's own; the shared "/tmp"
// that the path lookup falls back to is not one.
std::string LogDirectory() {
  const bool system = Platform::IsLaunchedAsRoot();
  if (!system) {
    const std::string home = Settings::Paths::GetHome();
    if (home.empty() || home == "/tmp") return {};
  }
  return Settings::Paths::GetLogs(system);
}

void SetUpLogging() {
  const std::string directory = LogDirectory();
  Core::Logging::Writer* writer =
      directory.empty() ? static_cast<Core::Logging::Writer*>(new DiscardWriter)
                        : Core::Logging::CreateRotatingFileWriter(directory, "cli", ".log",
                                                                  kLogFileLimit, kLogFileCopies);
  Core::Logging::SetLevel(kLogLevel, kLogChannel);
  Core::Logging::AddWriter(writer, kLogChannel);  // lives until the process ends
}

bool NamesPasswordOption(const std::string& argument) {
  const std::string_view key = std::string_view(argument).substr(0, argument.find('='));
  return key.size() > 2 && key.starts_with("--") && std::string_view("--passwd").starts_with(key);
}

}  // namespace

std::string LoggedCommandLine(const ArgumentQueue& arguments) {
  std::string line = kProgramName;
  bool hide_next = false;
  for (const std::string& argument : arguments) {
    line += ' ';
    if (hide_next) {
      line += kHidden;
      hide_next = false;
    } else if (NamesPasswordOption(argument)) {
      const size_t equals = argument.find('=');
      if (equals == std::string::npos) {
        line += argument;
        hide_next = true;
      } else {
        line.append(argument, 0, equals + 1);
        line += kHidden;
      }
    } else {
      line += argument;
    }
  }
  return line;
}

int Main(int argc, char** argv, Operations& operations) {
  SetUpLogging();
  ArgumentQueue queue;
  for (int i = 1; i < argc; ++i) queue.emplace_back(argv[i]);
  CV_LOGGER(kLogChannel).Debug("%s", LoggedCommandLine(queue).c_str());

  CV_InitLibrary();
  int result = 0;
  {
    CCommandLineVeltrix commands(operations, stdout);
    result = commands.Run(queue);
    CV_DeinitLibrary();
  }

  // Output that never arrived (a full disk, a closed pipe) is a failure even
  // when the command itself went well.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = errno;
  if (!flushed || std::ferror(stdout)) {
    CV_LOGGER(kLogChannel)
        .Error("standard output could not be written: %s",
               error != 0 ? std::strerror(error) : "earlier write failed");
    if (result == 0) result = 1;
  }
  const int status = static_cast<int>(static_cast<unsigned>(result) & 0xFFu);
  CV_LOGGER(kLogChannel).Debug("exit status %d", status);
  return status;
}

}  // namespace corvane::cli
