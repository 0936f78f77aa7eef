// cvcli: the command-line client over the client control library.
#include "cli/cli_main.h"
#include "cli/library_operations.h"

int main(int argc, char** argv) {
  corvane::cli::LibraryOperations operations(stdout, 0);
  return corvane::cli::Main(argc, argv, operations);
}
