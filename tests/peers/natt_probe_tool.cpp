// Asks LocalInterfaceState twice for each address given and prints one line
// per answer: "<local> <external> natt=<0|1> public=<0|1>".
#include <cstdio>

#include "core/logging.h"
#include "peers/local_interface_state.h"

int main(int argc, char** argv) {
  using corvane::Net::NATT::LocalInterfaceState;
  for (int i = 1; i < argc; ++i) {
    const auto local = boost::asio::ip::address_v4::from_string(argv[i]);
    for (int round = 0; round < 2; ++round) {
      const auto& state = LocalInterfaceState(local);
      std::printf("%s %s natt=%d public=%d\n", argv[i], state.external_address.to_string().c_str(),
                  state.natt_possible ? 1 : 0, state.publicly_visible ? 1 : 0);
      std::fflush(stdout);
    }
  }
  return 0;
}
