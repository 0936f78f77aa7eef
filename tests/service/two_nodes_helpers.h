#pragma once

// What the end-to-end tests on a CentralWorld of simulated nodes share.

#include <chrono>
#include <cstddef>
#include <string>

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

// The id of a device of node `nid` that `message` ("notify_list_devs")
// shows online; empty when there is none.
inline std::string OnlineDevice(const Json::Value& message, const std::string& nid) {
  if (message["nid"].asString() != nid || !message["devs"].isObject()) return {};
  for (const auto& devid : message["devs"].getMemberNames())
    if (message["devs"][devid]["st"].asString() == "onl") return devid;
  return {};
}

// Waits until `client` is told of an online device of node `nid`: its id,
// empty when none showed up in time.
inline std::string WaitForOnlineDevice(WorldClient& client, const std::string& nid,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::string devid;
  client.WaitFor("notify_list_devs", timeout, [&](const Json::Value& m) {
    devid = OnlineDevice(m, nid);
    return !devid.empty();
  });
  return devid;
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
