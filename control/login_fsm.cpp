#include "control/login_fsm.h"

namespace corvane::control {

bool CLoginFsm::SetLoginInfo(const std::string& name, const std::string& platform,
                             const std::string& hid, const std::string& csr) {
  std::lock_guard<std::mutex> lock(mutex_);
  info_ = LoginInfo{name, platform, hid, csr};
  return !name.empty() && !hid.empty() && !csr.empty();
}

CLoginFsm::LoginInfo CLoginFsm::GetLoginInfo() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return info_;
}

}  // namespace corvane::control
