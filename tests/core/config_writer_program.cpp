// Sets <count> keys "<prefix>0" ... one write each, for the test that runs
// two of these at once against one configuration file.
// "together <n>": writes the pairs (proxy_settings "h<k>", proxy_auth "u<k>")
// for k = n, n+1, ... until it is killed.
#include <cstdlib>
#include <string>

#include "core/settings_global.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string prefix = argv[1];
  const int count = std::atoi(argv[2]);
  using corvane::Settings::Global;
  if (prefix == "together") {
    for (long k = count;; ++k) {
      const std::string n = std::to_string(k);
      Global::SetTogether({{"proxy_settings", R"({"host":"h)" + n + R"("})"},
                           {"proxy_auth", R"({"user":"u)" + n + R"("})"}});
    }
  }
  for (int k = 0; k < count; ++k)
    if (!Global::Set((prefix + std::to_string(k)).c_str(), k)) return 1;
  return 0;
}
