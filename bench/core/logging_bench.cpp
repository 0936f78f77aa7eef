// Logging figures: a call below the channel's level must cost next to
// nothing (no formatting, no lock); a call that writes is shown beside it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "core/logging.h"
#include "core/rotating_file_writer.h"

namespace Logging = corvane::Core::Logging;

static void BM_LogBelowLevel(benchmark::State& state) {
  Logging::SetLevel(3, 20);
  for (auto _ : state) {
    CV_LOGGER(20).Debug("value %d and %s", 42, "text");
  }
}
BENCHMARK(BM_LogBelowLevel);

namespace {

// The written log's own directory, removed when the program ends: a fixed
// name in /tmp stayed behind after every run, and could be anyone's.
struct ScratchDirectory {
  std::filesystem::path path;
  ScratchDirectory() {
    char name[] = "/tmp/corvane-bench-log-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

static void BM_LogWrittenToFile(benchmark::State& state) {
  static ScratchDirectory directory;
  if (directory.path.empty()) {
    state.SkipWithError("no scratch directory");
    return;
  }
  static auto* writer = Logging::CreateRotatingFileWriter(directory.path / "bench.log", 1 << 20, 1);
  Logging::SetLevel(3, 21);
  Logging::AddWriter(writer, 21);
  for (auto _ : state) {
    CV_LOGGER(21).Info("value %d and %s", 42, "text");
  }
}
BENCHMARK(BM_LogWrittenToFile);
