#pragma once

// What one node of a CentralWorld sent to the central stand-in, told apart
// by the stand-in's "NODE <link> nid <nid>" lines (a restarted node logs in
// on a new link).

#include <json/value.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "tests/service/central_stand_in.h"

namespace corvane::testing {

// The requests `cmd` node `nid` sent so far, over all its logins, in order
// (answers to the stand-in's own orders left out).
inline std::vector<Json::Value> NodeRequests(CentralStandIn& central, const std::string& nid,
                                             const std::string& cmd) {
  std::set<std::string> links;
  for (const auto& line : central.Lines("NODE ")) {
    std::istringstream words(line);
    std::string tag, link, key, node;
    words >> tag >> link >> key >> node;
    if (node == nid) links.insert(link);
  }
  std::vector<Json::Value> found;
  for (const auto& line : central.Lines("RECV ")) {
    const size_t first = line.find(' ');
    const size_t second = line.find(' ', first + 1);
    if (second == std::string::npos || !links.count(line.substr(first + 1, second - first - 1)))
      continue;
    Json::Value message;
    if (Core::ParseJson(line.substr(second + 1), message) && message["cmd"].asString() == cmd &&
        !message.isMember("err"))
      found.push_back(message);
  }
  return found;
}

// The first request `cmd` of node `nid` after the first `skip` that `match`
// accepts; null after `timeout`.
inline Json::Value WaitNodeRequest(CentralStandIn& central, const std::string& nid,
                                   const std::string& cmd, size_t skip,
                                   std::chrono::milliseconds timeout,
                                   const std::function<bool(const Json::Value&)>& match = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto sent = NodeRequests(central, nid, cmd);
    for (size_t i = skip; i < sent.size(); ++i)
      if (!match || match(sent[i])) return sent[i];
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace corvane::testing
