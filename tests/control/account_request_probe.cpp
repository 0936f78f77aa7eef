// Runs one account request through the library as whoever starts it and
// prints the result's error word: the tests start it as another user to see
// which proxy credentials the library's own HTTPS uses. With an argument,
// that JSON object is merged into the user's settings file first.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <json/json.h>

#include "control/cv_api.h"
#include "core/json_text.h"

namespace {

std::string Take(char* text) {
  std::string copy = text ? text : "";
  std::free(text);
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  CV_InitLibrary();
  if (argc > 1 && CV_SetDefaultConnectParameters(argv[1]) != 1) {
    std::puts("settings not merged");
    CV_DeinitLibrary();
    return 2;
  }
  CV_EnableEvents(1);
  const int id = CV_GetServerVersionAsync(-1);
  std::string word = id > 0 ? "no result" : "not started";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (id > 0 && word == "no result" && std::chrono::steady_clock::now() < deadline) {
    char* out = nullptr;
    Json::Value events;
    if (CV_GetEvents(-1, &out) == 1 && Core::ParseJson(Take(out), events) && events.isArray()) {
      for (const Json::Value& event : events)
        if (Core::JsonText(event["event"]) == "command_result" && event["id_cmd"].asInt() == id)
          word = Core::JsonText(event["result"]["error"]);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::puts(word.c_str());
  CV_DeinitLibrary();
  return 0;
}
