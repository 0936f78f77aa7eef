#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace corvane::control {

// The computer login. Holds the facts of the service's latest login request,
// which a login needs to register this computer.
class CLoginFsm {
 public:
  using Ptr = std::shared_ptr<CLoginFsm>;
  struct LoginInfo {
    std::string name;
    std::string platform;
    std::string hid;
    std::string csr;
  };

  // Keeps the facts; true when the request is complete (name, hardware id and
  // certificate request all given).
  bool SetLoginInfo(const std::string& name, const std::string& platform, const std::string& hid,
                    const std::string& csr);
  LoginInfo GetLoginInfo() const;

 private:
  mutable std::mutex mutex_;
  LoginInfo info_;
};

}  // namespace corvane::control
