// corvaned whose control link offers the anonymous suites that
// CORVANE_TEST_ANONYMOUS_SUITES names: how the service starts on a TLS
// library that offers none of its own.
#include <cstdlib>

#include "net/ssl_context.h"
#include "service/service_main.h"

int main(int argc, char** argv) {
  if (const char* suites = std::getenv("CORVANE_TEST_ANONYMOUS_SUITES"))
    corvane::SSL::SetAnonymousSuites(suites);
  corvane::ServiceMain(argc, argv);
}
