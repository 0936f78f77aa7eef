// The port mapper as a session uses it, in one program for tests: the
// interface watcher, the gateway step, one mapper client on a port and a TCP
// echo listener on that port. Every callback and log line goes to standard
// output as one JSON line.
//
//   corvane-mapper-driver --port N [--saved TEXT]
#include <arpa/inet.h>
#include <json/value.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/json_text.h"
#include "core/logging.h"
#include "peers/natt_gateway_step.h"
#include "peers/net_info.h"
#include "peers/port_mapper.h"

namespace {

// Keeps lines whole when log messages and callbacks arrive on different threads.
std::mutex out_mutex;

// The flush by std::endl lets a test reading through a pipe see each event as it happens.
void Emit(const Json::Value& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::cout << corvane::Core::JsonCompact(line) << std::endl;
}

// Turns log messages into "log" events, so they share one ordered stream with the callback events.
class JsonLogWriter : public corvane::Core::Logging::Writer {
 public:
  void VLog(int level, const char* tag, const char* format, va_list arguments) override
      CV_PRINTF_FORMAT(4, 0) {
    // Longer messages are cut to 2047 characters.
    char text[2048];
    std::vsnprintf(text, sizeof text, format, arguments);
    Json::Value line;
    line["event"] = "log";
    line["level"] = level;
    line["tag"] = tag;
    line["text"] = text;
    Emit(line);
  }
};

// Runs on a thread of its own and owns the socket: it closes it once the peer ends, an error
// occurs or a send falls short.
void Echo(int fd) {
  char buffer[4096];
  ssize_t got;
  // MSG_NOSIGNAL turns a write to a vanished peer into an error; SIGPIPE would end the whole
  // program.
  while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    if (::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL) != got) break;
  ::close(fd);
}

// Returns once the port is bound and listening, or false when it is taken. Accepting goes on in a
// detached thread for the life of the process.
bool Listen(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The zeroed address means any local address, so connections are taken on whichever interface
  // they arrive.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0)
    return false;
  std::thread([fd] {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(Echo, client).detach();
    }
  }).detach();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned short port = 0;
  std::string saved;
  // Options are read in pairs, so a last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    // Text that is not a number gives 0, which the check below refuses.
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--saved") == 0) saved = argv[i + 1];
  }
  // Listening starts before the mapper client is added, so a connection through a new mapping
  // finds the port open.
  if (port == 0 || !Listen(port)) {
    std::fprintf(stderr, "usage: %s --port N [--saved TEXT] (port must be free)\n", argv[0]);
    return 2;
  }
  // Static because the logger is given its address and other threads may log for as long as the
  // process runs.
  static JsonLogWriter writer;
  corvane::Core::Logging::AddWriter(&writer, 0);
  corvane::Core::Logging::SetLevel(corvane::Core::Logging::kDebug, 0);

  // Added before the interface watcher is launched, so the client is already there when the first
  // gateways are reported.
  const int client = corvane::Net::NATT::AddPortMapperClient(
      port, saved, [](const auto& endpoints, const std::string& text) {
        Json::Value line;
        line["event"] = "mappings";
        line["endpoints"] = Json::Value(Json::arrayValue);
        for (const auto& e : endpoints) {
          Json::Value endpoint;
          endpoint["ip"] = e.ip.to_string();
          endpoint["port"] = e.port;
          line["endpoints"].append(endpoint);
        }
        line["text"] = text;
        Emit(line);
      });
  Json::Value registered;
  registered["event"] = "registered";
  registered["client"] = client;
  Emit(registered);

  corvane::Net::Info::Launch();
  corvane::Net::Info::AddClient([](const corvane::Net::Info::Interfaces& interfaces) {
    Json::Value line;
    line["event"] = "interfaces";
    line["records"] = Json::Value(Json::arrayValue);
    for (const auto& record : interfaces) {
      Json::Value r;
      r["index"] = record.index;
      r["name"] = record.name;
      r["mac"] = record.mac;
      for (const auto& a : record.addresses) r["address"] = a.to_string();
      r["local"] = record.local_address.to_string();
      r["gateway"] = record.gateway.to_string();
      r["gateway_mac"] = record.gateway_mac;
      line["records"].append(r);
    }
    Emit(line);
    // Hands the gateways on after the event is out, so the "interfaces" line precedes anything
    // this call prints.
    corvane::Net::NATT::AddInterfaceGateways(interfaces);
  });
  // Runs until the test ends it with a signal.
  for (;;) ::pause();
}
