#pragma once

// What the simulated nodes of a CentralWorld report to the central stand-in,
// read by node: for the tests that check both ends of a connection.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include <json/value.h>

#include "core/json_text.h"
#include "tests/service/central_stand_in.h"

namespace corvane::testing {

// A message a node sent the stand-in, and which node sent it.
struct FromNode {
  std::string nid;
  Json::Value message;
};

// The node of each of the stand-in's links ("NODE <link> nid <nid>").
inline std::map<std::string, std::string> LinkNodes(CentralStandIn& central) {
  std::map<std::string, std::string> nodes;
  for (const auto& line : central.Lines("NODE ")) {
    std::istringstream in(line);
    std::string word, link, nid;
    in >> word >> link >> word >> nid;
    nodes[link] = nid;
  }
  return nodes;
}

// The next request "cmd" some node sent the stand-in; nid empty after
// `timeout`.
inline FromNode NextFrom(CentralStandIn& central, const std::string& cmd,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    const std::string line = central.Next("RECV ", left);
    if (line.empty()) return {};
    const size_t json = line.find('{');
    Json::Value message;
    if (json == std::string::npos || !Core::ParseJson(line.substr(json), message)) continue;
    if (message["cmd"].asString() != cmd || message.isMember("err")) continue;
    std::istringstream in(line);
    std::string word, link;
    in >> word >> link;
    return {LinkNodes(central)[link], message};
  }
}

// The end of connection `cid` as both nodes report it after a disconnect:
// each node's one "conn_info" "disconnected", by node. A node whose link
// ended before the server's stop order reached it answers that order with
// "aborted" as well (the connection was no longer its own), before or after
// its end; any other report fails the test.
inline std::map<std::string, Json::Value> EndsOnBothNodes(
    CentralStandIn& central, const std::string& cid,
    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::map<std::string, Json::Value> ended;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ended.size() < 2) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const FromNode report = NextFrom(central, "conn_info", left);
    if (report.nid.empty()) break;
    const std::string text = report.nid + ": " + Core::JsonCompact(report.message);
    EXPECT_EQ(report.message["cid"].asString(), cid) << text;
    const std::string st = report.message["st"].asString();
    if (st == "disconnected")
      EXPECT_TRUE(ended.emplace(report.nid, report.message).second) << "a second end: " << text;
    else
      EXPECT_EQ(st, "aborted") << text;
  }
  EXPECT_EQ(ended.size(), 2u) << "ends reported in time by " << ended.size() << " node(s)";
  return ended;
}

}  // namespace corvane::testing
