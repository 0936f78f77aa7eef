// cvcli whose link to the service offers the anonymous suites that
// CORVANE_TEST_ANONYMOUS_SUITES names: what a user is told on a TLS library
// that offers none of them.
#include <cstdlib>

#include "cli/cli_main.h"
#include "cli/library_operations.h"
#include "net/ssl_context.h"

int main(int argc, char** argv) {
  if (const char* suites = std::getenv("CORVANE_TEST_ANONYMOUS_SUITES"))
    corvane::SSL::SetAnonymousSuites(suites);
  corvane::cli::LibraryOperations operations(stdout, 0);
  return corvane::cli::Main(argc, argv, operations);
}
