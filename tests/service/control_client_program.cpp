// A control client as a program, run under another local user's ids:
//   service_control_client <port>
// Prints "COMMAND <json>" for every message the service sends, "CLOSED" when
// the link ends, "FAILED" when it cannot connect. Lines on standard input:
//   call <json>   sends the command and prints "REPLY <json>"
//   quit          ends the program
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "core/json_text.h"
#include "net/ssl_context.h"
#include "tests/service/control_client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corvane::SSL::Initialize();
  corvane::testing::ControlClient client;
  std::mutex output;
  auto say = [&output](const std::string& line) {
    std::lock_guard<std::mutex> lock(output);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  };
  if (!client.Connect(std::atoi(argv[1]))) {
    say("FAILED");
    return 1;
  }
  std::thread watcher([&] {
    size_t shown = 0;
    for (;;) {
      const bool closed = client.WaitClosed(std::chrono::milliseconds(50));
      const auto commands = client.Commands();
      for (; shown < commands.size(); ++shown)
        say("COMMAND " + corvane::Core::JsonCompact(commands[shown]));
      if (closed) {
        say("CLOSED");
        return;
      }
    }
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line.rfind("call ", 0) != 0) continue;
    Json::Value message;
    if (!corvane::Core::ParseJson(line.substr(5), message)) continue;
    say("REPLY " + corvane::Core::JsonCompact(client.Call(message)));
  }
  watcher.detach();
  client.Close();
  std::fflush(stdout);
  std::_Exit(0);
}
