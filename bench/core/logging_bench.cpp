// Logging figures: a call below the channel's level must cost next to
// nothing (no formatting, no lock); a call that writes is shown beside it.
#include <benchmark/benchmark.h>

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

static void BM_LogWrittenToFile(benchmark::State& state) {
  static auto* writer =
      Logging::CreateRotatingFileWriter("/tmp/corvane-bench-log.log", 1 << 20, 1);
  Logging::SetLevel(3, 21);
  Logging::AddWriter(writer, 21);
  for (auto _ : state) {
    CV_LOGGER(21).Info("value %d and %s", 42, "text");
  }
}
BENCHMARK(BM_LogWrittenToFile);
