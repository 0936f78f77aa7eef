/*
 * Holds the waits shared by the whole process, built on first call.
 */
#include "cli/cli_waits.h"

namespace corvane::cli {

CliWaits& Waits() {
  static CliWaits waits;
  return waits;
}

}  // namespace corvane::cli
