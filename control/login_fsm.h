#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <json/value.h>

#include "net/https.h"

namespace corvane::control {

class CDllController;

// The computer login: registers this computer with the account over HTTPS
// (add the node; when it exists, delete and add again) and installs the
// certificate that comes back in the service with "set_certificate". Holds
// the facts of the service's latest login request, which a login needs.
class CLoginFsm : public std::enable_shared_from_this<CLoginFsm> {
 public:
  using Ptr = std::shared_ptr<CLoginFsm>;
  struct LoginInfo {
    std::string name;
    std::string platform;
    std::string hid;
    std::string csr;
  };
  enum SubState : int {
    kIdle = 0,
    kAddByEmail = 1,
    kDeleteByEmail = 2,
    kSetCertificate = 3,
    kAddByKey = 4,
    kDeleteByKey = 5,
  };

  explicit CLoginFsm(CDllController* controller = nullptr) : controller_(controller) {}

  // Keeps the facts; true when the request is complete (name, hardware id and
  // certificate request all given).
  bool SetLoginInfo(const std::string& name, const std::string& platform, const std::string& hid,
                    const std::string& csr);
  LoginInfo GetLoginInfo() const;

  // False when a login runs already, or the facts are incomplete, or the
  // first request cannot be sent.
  bool LoginByEmail(const std::string& email, const std::string& password, int timeout,
                    int command_id);
  bool LoginByKey(const std::string& key, int timeout, int command_id);
  bool IsRunning() const;

  // The sinks of the account requests and of "set_certificate" (work loop).
  void SetCmdResult(int id, const Json::Value& answer);
  void SetCmdTimeout(int id);

 private:
  bool Start(int kind, const std::string& email, const std::string& password,
             const std::string& key, int timeout, int command_id);
  bool SendRequest(int state);
  bool ResendAdd();
  bool SendDelete();
  bool SendCertificate(const std::string& email, const std::string& certificate);
  int Reset();
  void EndWith(const Json::Value& result);
  void EndWithAnswer(const Json::Value& answer);
  void EndWithError(const Json::Value& answer, const std::string& word);
  void OnAddNodeResult(const Json::Value& answer);
  void OnDeleteNodeResult(const Json::Value& answer);
  void OnSetCertificateResult(const Json::Value& answer);
  bool CertificateMatchesRequest(const std::string& certificate) const;

  CDllController* const controller_;
  mutable std::mutex mutex_;
  LoginInfo info_;
  int command_id_ = 0;
  int timeout_ = -1;
  std::string email_;
  std::string password_;
  std::string key_;
  Json::Value saved_result_;
  int sub_state_ = kIdle;
  int request_id_ = 0;
  int connection_errors_ = 0;
  int node_exists_ = 0;
};

}  // namespace corvane::control
