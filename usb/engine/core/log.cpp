/*
 * Sends the engine's log lines to the service logger or, in standalone mode, to stdout, as chosen
 * by one atomic flag that init sets. printf forwards to vprintf, and either route checks the level
 * before it formats. Standalone lines are compared with a level kept here, service lines with the
 * level the service reports for the channel, so setLevel moves only the standalone threshold.
 */
#include "usb/engine/core/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "usb/engine/core/daemon_path.h"
#include "usb/engine/core/engine_settings.h"
#include "usb/engine/core/text_helpers.h"

namespace Log {
namespace {

std::atomic<bool> g_standalone{false};
// With -1 no level from 0 up passes, so standalone output stays silent until setLevel has stored a
// level.
std::atomic<int> g_standaloneLevel{-1};

struct EngineLogger {
  corvane::Core::Logging::Logger logger{"tilousb", kChannel};
  // The tag is fixed here once, so concurrent lines never race to derive it.
  std::string tag = logger.GetTag();
};

// Built on first use; the function-local static makes that construction happen once even when
// threads race to it.
EngineLogger& engineLogger() {
  static EngineLogger instance;
  return instance;
}

CV_PRINTF_FORMAT(2, 0)
void writeStandalone(int level, const char* format, va_list arguments) {
  if (level > g_standaloneLevel.load(std::memory_order_relaxed)) return;
  char line[4096];
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  int used = std::snprintf(line, sizeof line, "%d-%02d-%02d %02d:%02d:%02d,",
                           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                           local.tm_hour, local.tm_min, local.tm_sec);
  if (used < 0) used = 0;
  size_t length = static_cast<size_t>(used);
  if (length < sizeof line) {
    // vsnprintf returns the length it wanted, not what it stored, so `length` may now exceed the
    // array.
    int more = std::vsnprintf(line + length, sizeof line - length, format, arguments);
    if (more > 0) length += static_cast<size_t>(more);
  }
  // A line that wanted 5000 characters is cut to 4094, the newline goes to index 4094, and 4095
  // bytes are written.
  if (length >= sizeof line - 1) length = sizeof line - 2;  // cut; keep room for '\n'
  line[length] = '\n';
  // One call for the whole line, newline included, keeps lines of concurrent threads from mixing
  // in stdout.
  std::fwrite(line, 1, length + 1, stdout);
}

}  // namespace

int toServiceLevel(int level) {
  if (level <= 3) return corvane::Core::Logging::kError;
  if (level == 4) return corvane::Core::Logging::kWarning;
  if (level <= 6) return corvane::Core::Logging::kInfo;
  return corvane::Core::Logging::kDebug;
}

bool enabled(int level) {
  if (g_standalone.load(std::memory_order_relaxed))
    return level <= g_standaloneLevel.load(std::memory_order_relaxed);
  // The level is translated to the service's scale first: 5 and 6 both need the channel at info or
  // more detailed.
  return corvane::Core::Logging::GetLevel(kChannel) >= toServiceLevel(level);
}

void vprintf(int level, const char* format, va_list arguments) {
  if (g_standalone.load(std::memory_order_relaxed)) {
    writeStandalone(level, format, arguments);
    return;
  }
  const int serviceLevel = toServiceLevel(level);
  // Checked before engineLogger(), so a filtered line does not cause the logger to be built.
  if (corvane::Core::Logging::GetLevel(kChannel) < serviceLevel) return;
  EngineLogger& engine = engineLogger();
  engine.logger.VLog(serviceLevel, engine.tag.c_str(), format, arguments);
}

void printf(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(level, format, arguments);
  va_end(arguments);
}

bool init(int level, bool standalone) {
  tilo::get_daemon_path();
  // The mode has to be stored before setLevel runs, since setLevel keeps the level only in
  // standalone mode.
  g_standalone.store(standalone);
  // Line buffering lets each line out promptly even when stdout is a pipe or a file.
  if (standalone) std::setvbuf(stdout, nullptr, _IOLBF, 0);
  setLevel(level);
  return true;
}

void setLevel(int level) {
  const char* name = quenmark::getLoglevelStr(level);
  if (!name) {
    printf(3, "Cannot set log level, value %d out of range", level);
    return;
  }
  // Stored before the notice below, which is thus judged by the new level: after a change to 3 it
  // does not appear.
  if (g_standalone.load()) g_standaloneLevel.store(level);
  printf(5, "Log level set to '%s'", name);
}

int getLevel() {
  if (g_standalone.load()) return g_standaloneLevel.load();
  // Indexed by service level, giving the most detailed engine level that reaches it: info is
  // reached by 5 and 6, so index 3 holds 6. Higher service levels are clamped to the last entry.
  static const int kEngineLevel[] = {0, 3, 4, 6, 7, 7};
  const int service = corvane::Core::Logging::GetLevel(0);
  if (service < 0) return 0;
  return kEngineLevel[service > 5 ? 5 : service];
}

}  // namespace Log

namespace tilo::impl {

bool trace_urb() {
  // The static keeps the first answer, so a changed key takes effect only in a new process.
  static const bool on = readSetting("tilousb_log_trace_urb", 0) != 0;
  return on;
}

bool trace_stream() {
  static const bool on = readSetting("tilousb_log_trace_urb", 0) != 0;
  return on;
}

}  // namespace tilo::impl
