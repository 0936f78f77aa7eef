#pragma once

// The invites of this node's own devices as the server last reported them:
// device id -> invited e-mail -> (invite id, status). Rebuilt from the
// account data at every login.

#include <json/value.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace corvane {

class DeviceInvites {
 public:
  // Adds or replaces the invite of `email` to device `devid`; false, and
  // nothing added, when the table holds its ceiling of invites already.
  bool Set(const std::string& devid, const std::string& email, const std::string& invid,
           const std::string& status);
  // Forgets the invite of `email`; a device left without invites goes too.
  void Remove(const std::string& devid, const std::string& email);
  bool Has(const std::string& devid, const std::string& email) const;
  void Clear();
  // The device's invites as [{"invid", "to", "st"}, ...] in e-mail order; an
  // empty array for a device without any.
  Json::Value List(const std::string& devid) const;

 private:
  using Entry = std::pair<std::string, std::string>;  // invite id, status
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, Entry>> devices_;
  size_t count_ = 0;
};

}  // namespace corvane
