#pragma once

// What the end-to-end tests on a CentralWorld of simulated nodes share.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "tests/service/central_world.h"

// Skips the test when the world needs a privilege this run lacks, and fails
// it when the world could not be made otherwise.
#define START_WORLD(world)                                \
  do {                                                    \
    if ((world).Skipped()) GTEST_SKIP() << (world).Why(); \
    ASSERT_TRUE((world).Started()) << (world).Why();      \
  } while (0)

namespace corvane::testing {

// The ids of the devices of node `nid` that `message` ("notify_list_devs")
// shows online, in the message's order.
inline std::vector<std::string> OnlineDevices(const Json::Value& message, const std::string& nid) {
  std::vector<std::string> ids;
  if (message["nid"].asString() != nid || !message["devs"].isObject()) return ids;
  for (const auto& devid : message["devs"].getMemberNames())
    if (message["devs"][devid]["st"].asString() == "onl") ids.push_back(devid);
  return ids;
}

// The id of a device of node `nid` that `message` shows online; empty when
// there is none.
inline std::string OnlineDevice(const Json::Value& message, const std::string& nid) {
  const auto ids = OnlineDevices(message, nid);
  return ids.empty() ? std::string() : ids.front();
}

// Waits until `client` is told of at least `count` online devices of node
// `nid`: their ids, empty when fewer showed up in time.
inline std::vector<std::string> WaitForOnlineDevices(
    WorldClient& client, const std::string& nid, std::size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> ids;
  client.WaitFor("notify_list_devs", timeout, [&](const Json::Value& m) {
    ids = OnlineDevices(m, nid);
    return ids.size() >= count;
  });
  if (ids.size() < count) ids.clear();
  return ids;
}

// Waits until `client` is told of an online device of node `nid`: its id,
// empty when none showed up in time.
inline std::string WaitForOnlineDevice(WorldClient& client, const std::string& nid,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto ids = WaitForOnlineDevices(client, nid, 1, timeout);
  return ids.empty() ? std::string() : ids.front();
}

// Node 2's client asks for node 1's device `devid`; callers add what else
// the case needs ("keepdev").
inline Json::Value ConnectRequest(const std::string& devid, const std::string& zip = "lz4",
                                  bool restore = false) {
  Json::Value connect;
  connect["cmd"] = "connect_remote_dev";
  connect["devid"] = devid;
  connect["nid_server"] = "1";
  connect["nid_client"] = "2";
  connect["zip"] = zip;
  connect["restore"] = restore;
  return connect;
}

// `n` bytes of a pattern that `seed` shifts, as lower-case hex (what the test
// port's urb command carries).
inline std::string PatternHex(std::size_t n, unsigned seed) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(i * 31 + seed);
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

}  // namespace corvane::testing
