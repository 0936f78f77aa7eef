/*
 * Holds the process's one PipeTimings, built with its defaults on first use.
 */
#include "control/pipe_timings.h"

namespace corvane::control {

PipeTimings& GetPipeTimings() {
  static PipeTimings timings;
  return timings;
}

}  // namespace corvane::control
