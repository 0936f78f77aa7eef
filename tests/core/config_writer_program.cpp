// Sets <count> keys "<prefix>0" ... one write each, for the test that runs
// two of these at once against one configuration file.
#include <cstdlib>
#include <string>

#include "core/settings_global.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  for (int k = 0; k < count; ++k)
    if (!corvane::Settings::Global::Set((prefix + std::to_string(k)).c_str(), k)) return 1;
  return 0;
}
