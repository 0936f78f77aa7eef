// One node's side of a NAT-traversal link, driven over stdin/stdout:
//   natt-link-tool LOCAL_IP MIB
// prints "bound EXTERNAL PORT", reads "PEER_EXTERNAL PEER_PORT", punches,
// lays UDT onto the hole, then sends MIB MiB of a stream seeded by its own
// port while checking the peer's stream byte for byte. Last line: "transfer ok"
// (exit 0), "noprobe" (3), "punch-failed" then "rebound EXTERNAL PORT" (4),
// "udt-failed" (5), "transfer bad" (6).
#include <cstdio>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "peers/udp_hole_puncher.h"
#include "peers/udt_transport.h"

namespace {

using boost::asio::ip::address_v4;

std::vector<uint8_t> Stream(unsigned seed, size_t size) {
  std::mt19937 random(seed);
  std::vector<uint8_t> data(size);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 3) return 2;
  const address_v4 local = address_v4::from_string(argv[1]);
  const size_t size = std::stoul(argv[2]) << 20;
  auto puncher = Net::NATT::UDPHolePuncher::Create(local, 0);
  if (!puncher) {
    std::printf("noprobe\n");
    return 3;
  }
  address_v4 external;
  unsigned short port = 0;
  if (!puncher->Bind(external, port)) return 2;
  std::printf("bound %s %u\n", external.to_string().c_str(), port);
  std::fflush(stdout);
  std::string peer_text;
  unsigned peer_port = 0;
  std::cin >> peer_text >> peer_port;
  const address_v4 peer = address_v4::from_string(peer_text);

  std::promise<Net::SOCKET> punched;
  puncher->Launch(peer_text, std::to_string(peer_port),
                  [&punched](Net::SOCKET socket, std::string) { punched.set_value(socket); });
  const Net::SOCKET udp = punched.get_future().get();
  puncher->Wait();
  if (udp == Net::kNoSocket) {
    std::printf("punch-failed\n");
    if (puncher->Bind(external, port))
      std::printf("rebound %s %u\n", external.to_string().c_str(), port);
    return 4;
  }
  auto link = IO::CreateUDTTransport(udp, external, port, peer,
                                     static_cast<unsigned short>(peer_port));
  if (!link) {
    std::printf("udt-failed\n");
    return 5;
  }
  const auto mine = Stream(port, size);
  const auto theirs = Stream(peer_port, size);
  // Surplus 8-byte zero start blocks may lead the peer's stream; the stream
  // starts with a non-zero marker byte.
  std::promise<bool> checked;
  auto read_marker = std::make_shared<std::function<void()>>();
  *read_marker = [&, read_marker] {
    link->RecvExact(1, [&, read_marker](const uint8_t* data, size_t, int error) {
      if (error != 0) return checked.set_value(false);
      if (data[0] == 0) return (*read_marker)();
      link->RecvExact(size, [&](const uint8_t* body, size_t count, int failure) {
        checked.set_value(failure == 0 && count == size &&
                          std::equal(body, body + count, theirs.begin()));
      });
    });
  };
  (*read_marker)();
  const uint8_t marker = 1;
  link->Send(&marker, 1);
  link->Send(mine.data(), mine.size());
  const bool ok = checked.get_future().get();
  std::printf("transfer %s\n", ok ? "ok" : "bad");
  std::fflush(stdout);
  // Let the peer finish reading before the link goes.
  std::string line;
  std::getline(std::cin, line);
  std::getline(std::cin, line);
  *read_marker = nullptr;
  link->Shutdown();
  return ok ? 0 : 6;
}
