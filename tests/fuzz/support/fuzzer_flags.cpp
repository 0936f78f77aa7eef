/*
 * Appends default flags to libFuzzer's arguments, leaving alone those the command line sets.
 */
#include "tests/fuzz/support/fuzzer_flags.h"

#include <cstring>
#include <string>
#include <vector>

namespace corvane::fuzz {

void DefaultFuzzerFlag(int* argc, char*** argv, const char* flag) {
  const char* equals = std::strchr(flag, '=');
  // The name keeps its "=": "-entropic=0" is looked for as "-entropic=", so longer flag names do
  // not match.
  const std::string name(flag, equals ? equals + 1 - flag : std::strlen(flag));
  for (int i = 1; i < *argc; ++i)
    if (std::strncmp((*argv)[i], name.c_str(), name.size()) == 0) return;
  // libFuzzer reads the arguments from this array once Initialize returned.
  static std::vector<char*> arguments;
  // Copied before the swap, since after an earlier call *argv points into `arguments` itself.
  std::vector<char*> grown(*argv, *argv + *argc);
  grown.push_back(const_cast<char*>(flag));
  grown.push_back(nullptr);
  arguments.swap(grown);
  *argv = arguments.data();
  ++*argc;
}

void KeepsStateAcrossInputs(int* argc, char*** argv) {
  DefaultFuzzerFlag(argc, argv, "-detect_leaks=0");
}

void TouchesMuchCode(int* argc, char*** argv) { DefaultFuzzerFlag(argc, argv, "-entropic=0"); }

}  // namespace corvane::fuzz
