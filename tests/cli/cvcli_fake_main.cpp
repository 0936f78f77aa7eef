// cvcli over the fake C API and a recording double of the operations, for
// process-level tests.
#include "cli/cli_main.h"
#include "tests/cli/recording_operations.h"

int main(int argc, char** argv) {
  corvane::testing::RecordingOperations operations;
  return corvane::cli::Main(argc, argv, operations);
}
