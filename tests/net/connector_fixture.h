#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "core/settings_global.h"
#include "net/tcp_connector.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {

// The result of one Connect, waited for.
struct Connected {
  int socket = -1;
  std::string description;
  int calls = 0;
};

inline Connected ConnectAndWait(Net::TCPConnector::Ptr connector,
                                Net::TCPConnector::Endpoints endpoints) {
  auto result = std::make_shared<std::promise<Connected>>();
  auto calls = std::make_shared<int>(0);
  if (!connector->Connect(std::move(endpoints), [result, calls](int s, std::string d) {
        result->set_value({s, d, ++*calls});
      }))
    return {};
  Connected connected = result->get_future().get();
  connector->Terminate();  // the worker has ended: a second call would show
  connected.calls = *calls;
  return connected;
}

inline void ConfigureProxy(const std::string& type, int port, const std::string& user = {},
                           const std::string& passwd = {}, bool dns = true) {
  Settings::Global::Set("proxy_settings",
                        R"({"enabled":true,"type":")" + type +
                            R"(","host":"127.0.0.1","port":")" + std::to_string(port) +
                            R"(","dns":)" + (dns ? "true" : "false") + "}");
  Settings::Global::Set("proxy_auth", user.empty() ? std::string()
                                                   : R"({"enabled":true,"user":")" + user +
                                                         R"(","passwd":")" + passwd + R"("})");
}

// Sends `text` through the socket and reads as many bytes back.
inline std::string RoundTrip(int socket, const std::string& text) {
  if (::send(socket, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
    return {};
  std::string back(text.size(), '\0');
  if (!BoundReads(socket)) return {};
  const ssize_t n = ::recv(socket, back.data(), back.size(), MSG_WAITALL);
  back.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return back;
}

}  // namespace corvane::testing
