/*
 * Drives one computer login at a time as a chain of asynchronous requests, each started from the
 * answer to the one before. Start keeps the credentials and sends the add request; SetCmdResult
 * then routes each answer by the current sub state, through delete and a repeated add if the node
 * exists, to the certificate step. The sub state and request id say which answer is awaited, and a
 * nonzero command id marks a login as running. Endings after a successful start go through Reset,
 * which wipes the credentials and yields the command id to report to the controller.
 */
#include "control/login_fsm.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <ctime>

#include "control/command_manager.h"
#include "control/dll_controller.h"
#include "core/json_text.h"
#include "core/logging.h"
#include "core/platform.h"
#include "net/ssl_identity.h"

namespace corvane::control {

namespace {

// Works on its own copy, so the caller's answer stays intact. A value that is no object becomes an
// empty one first, because removeMember needs an object.
Json::Value Without(Json::Value value, std::initializer_list<const char*> keys) {
  if (!value.isObject()) value = Json::Value(Json::objectValue);
  for (const char* key : keys) value.removeMember(key);
  return value;
}

}  // namespace

// Incomplete facts are stored too, and Start refuses them later. The platform may be empty, as
// SendRequest then uses the system type. Each request reads the facts anew, so a change during a
// login shows in its next request.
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

bool CLoginFsm::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return command_id_ != 0;
}

bool CLoginFsm::LoginByEmail(const std::string& email, const std::string& password, int timeout,
                             int command_id) {
  return Start(kAddByEmail, email, password, {}, timeout, command_id);
}

bool CLoginFsm::LoginByKey(const std::string& key, int timeout, int command_id) {
  return Start(kAddByKey, {}, {}, key, timeout, command_id);
}

// The command id must be nonzero, since zero means that no login runs. On false nothing is
// reported through the controller; the caller has to tell the client.
bool CLoginFsm::Start(int kind, const std::string& email, const std::string& password,
                      const std::string& key, int timeout, int command_id) {
  // The pointer is const, so this one check covers the later steps, which use it unchecked.
  if (!controller_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (command_id_ != 0) {
      CV_LOGGER(0).Info("a login is running already");
      return false;
    }
    if (info_.name.empty() || info_.hid.empty() || info_.csr.empty()) {
      CV_LOGGER(0).Info("the service has not asked for a login");
      return false;
    }
    email_ = email;
    password_ = password;
    key_ = key;
    // Both counters are cleared per login and not per request; that is what bounds the retries and
    // the delete and add rounds.
    connection_errors_ = 0;
    node_exists_ = 0;
    command_id_ = command_id;
    timeout_ = timeout;
    saved_result_ = Json::Value();
  }
  // Called outside the lock above: SendRequest locks the same mutex, which is not recursive.
  if (!SendRequest(kind)) {
    Reset();
    return false;
  }
  return true;
}

// Builds the form for one account request under the lock and posts it after releasing the lock. On
// failure the sub state falls back to idle, so ResendAdd and SendDelete can no longer tell which
// kind of login it was; callers end the login then.
bool CLoginFsm::SendRequest(int state) {
  Net::HTTPS::Fields form;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string platform =
        info_.platform.empty() ? Platform::GetSystemType() : info_.platform;
    switch (state) {
      case kAddByEmail:
        path = "/nodes/add";
        form = {{"ver", "2"},          {"email", email_},   {"password", password_},
                {"platform", platform}, {"name", info_.name}, {"hid", info_.hid},
                {"csr", info_.csr},     {"supported", "subacc"}};
        break;
      case kAddByKey:
        path = "/nodes/addbykey";
        // "supported" appears twice, so the fields must stay a sequence that keeps repeated names;
        // a map would lose one.
        form = {{"ver", "2"},         {"key", key_},          {"platform", platform},
                {"name", info_.name}, {"hid", info_.hid},     {"csr", info_.csr},
                {"supported", "token1t"}, {"supported", "subacc"}};
        break;
      case kDeleteByEmail:
        path = "/nodes/delete";
        form = {{"ver", "1"}, {"email", email_}, {"password", password_}, {"hid", info_.hid}};
        break;
      case kDeleteByKey:
        path = "/nodes/deletebykey";
        form = {{"ver", "1"}, {"key", key_}, {"hid", info_.hid}};
        break;
      default:
        return false;
    }
  }
  // Goes in before AddSignature is given the form, so that call sees the timestamp as well.
  form.emplace_back("timestamp", Net::HTTPS::GetTimestamp());
  Net::HTTPS::AddSignature(form);
  const int request_id = controller_->NextCommandId();
  // Set before posting, because SetCmdResult compares the answer's id with request_id_ and picks
  // the handler by the sub state.
  sub_state_ = state;
  request_id_ = request_id;
  // The pending request does not keep this object alive; an answer that comes after its
  // destruction is dropped.
  std::weak_ptr<CLoginFsm> weak = weak_from_this();
  const bool started = controller_->PostToAccountServer(
      path, form, request_id, [weak](int id, const Json::Value& answer) {
        if (const auto self = weak.lock()) self->SetCmdResult(id, answer);
      });
  if (!started) {
    sub_state_ = kIdle;
    request_id_ = 0;
  }
  return started;
}

// The delete states count as well: after kDeleteByEmail the next add is again by email, and after
// kDeleteByKey by key.
bool CLoginFsm::ResendAdd() {
  if (sub_state_ == kAddByEmail || sub_state_ == kDeleteByEmail) return SendRequest(kAddByEmail);
  if (sub_state_ == kAddByKey || sub_state_ == kDeleteByKey) return SendRequest(kAddByKey);
  return false;
}

bool CLoginFsm::SendDelete() {
  if (sub_state_ == kAddByEmail || sub_state_ == kDeleteByEmail)
    return SendRequest(kDeleteByEmail);
  if (sub_state_ == kAddByKey || sub_state_ == kDeleteByKey) return SendRequest(kDeleteByKey);
  return false;
}

// Hands back the command id and zeroes it in one locked step, so a second call gets 0 and a login
// is reported once. The service's login facts are kept for a later attempt.
int CLoginFsm::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int id = command_id_;
  email_.clear();
  password_.clear();
  key_.clear();
  sub_state_ = kIdle;
  request_id_ = 0;
  command_id_ = 0;
  saved_result_ = Json::Value();
  return id;
}

// Resets first, so by the time the controller hears the result IsRunning is false and the mutex is
// free. The result must not refer to saved_result_, which Reset clears.
void CLoginFsm::EndWith(const Json::Value& result) {
  const int id = Reset();
  if (id) controller_->SetCommandResult(id, result);
}

void CLoginFsm::EndWithAnswer(const Json::Value& answer) { EndWith(Without(answer, {"level"})); }

// Replaces the server's error with the given word and leaves out the certificate, but passes the
// other members on.
void CLoginFsm::EndWithError(const Json::Value& answer, const std::string& word) {
  Json::Value result = Without(answer, {"error", "certificate", "timestamp", "level"});
  result["error"] = word;
  EndWith(result);
}

// An answer whose id is not the awaited one ends the login with "internal_error". If no login is
// running, EndWith finds command id 0 and reports nothing.
void CLoginFsm::SetCmdResult(int id, const Json::Value& answer) {
  if (id != request_id_) {
    CV_LOGGER(0).Info("internal cmd_id mismatch on cmd result (%d != %d).", request_id_, id);
    EndWithError(Json::Value(Json::objectValue), "internal_error");
    return;
  }
  switch (sub_state_) {
    case kAddByEmail:
    case kAddByKey:
      OnAddNodeResult(answer);
      break;
    case kDeleteByEmail:
    case kDeleteByKey:
      OnDeleteNodeResult(answer);
      break;
    case kSetCertificate:
      OnSetCertificateResult(answer);
      break;
    default: {
      CV_LOGGER(0).Info("login process failed with internal error: unexpected sub state %d.",
                        sub_state_);
      Json::Value internal(Json::objectValue);
      internal["error"] = "internal_error";
      EndWith(internal);
    }
  }
}

// Wired up in SendCertificate for the "set_certificate" command; the account requests are posted
// without a timeout handler. A matching id reports a timeout to the controller in place of a
// result.
void CLoginFsm::SetCmdTimeout(int id) {
  CV_LOGGER(0).Info("login process (sub state %d) timeout.", sub_state_);
  if (id == request_id_) {
    const int command = Reset();
    if (command) controller_->OnCommandTimeout(command);
    return;
  }
  CV_LOGGER(0).Info("internal cmd_id mismatch on timeout (%d != %d).", request_id_, id);
  EndWithError(Json::Value(Json::objectValue), "internal_error");
}

void CLoginFsm::OnAddNodeResult(const Json::Value& answer) {
  const std::string error = Core::JsonText(answer["error"]);
  // Without a status the value is -1, which the test for 200 below turns into an error.
  const int status = answer.isMember("http_status_code")
                         ? static_cast<int>(Core::JsonInt(answer["http_status_code"], -1, -1, 65535))
                         : -1;
  CV_LOGGER(0).Info("answer on add node sub command: %s (http status %d)", error.c_str(), status);
  if (error == "http_connection_error") {
    // The first three connection errors of a login each send the add again; the fourth ends it
    // with the server's answer.
    if (++connection_errors_ > 3) {
      CV_LOGGER(0).Info("connection error after 3 attempts.");
      EndWithAnswer(answer);
    } else if (!ResendAdd()) {
      CV_LOGGER(0).Info("failed to re-send add node command.");
      EndWithAnswer(answer);
    }
    return;
  }
  // Tested before the server's own words, so NODE_EXISTS and OK count only with status 200. An
  // "OK" with status 500 is reported as "ERROR", since the client must not take it for success.
  if (error == "http_status_error" || error == "http_nojson_response" || status != 200) {
    EndWithError(answer, error == "OK" ? "ERROR" : error);
    return;
  }
  if (error == "NODE_EXISTS") {
    ++node_exists_;
    CV_LOGGER(0).Info("`add node` response: node exists (%d): hid: %s", node_exists_,
                      GetLoginInfo().hid.c_str());
    // Up to three deletes are sent. A fourth NODE_EXISTS means that deleting does not help, and
    // ends the login.
    if (node_exists_ > 3) {
      CV_LOGGER(0).Info("failed to delete node after 3 attempts.");
      EndWithAnswer(answer);
    } else if (!SendDelete()) {
      CV_LOGGER(0).Info("failed to send delete node command.");
      EndWithAnswer(answer);
    }
    return;
  }
  if (error != "OK") {
    EndWithAnswer(answer);
    return;
  }
  const std::string certificate = Core::JsonText(answer["certificate"]);
  if (certificate.empty()) {
    EndWithError(answer, "bad_certificate");
    return;
  }
  if (SSL::ValidateIdentity(certificate, false) && CertificateMatchesRequest(certificate)) {
    // Becomes the client's final result once the service has taken the certificate, so it has to
    // be stored before SendCertificate is called.
    Json::Value saved = Without(answer, {"certificate", "timestamp", "level"});
    const LoginInfo info = GetLoginInfo();
    if (!saved.isMember("comp_name")) saved["comp_name"] = info.name;
    std::string email = Core::JsonText(answer["user_email"]);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      saved_result_ = saved;
      // A login by key has no email of its own and depends on "user_email" in the answer.
      if (email.empty()) email = email_;
    }
    if (!SendCertificate(email, certificate)) {
      CV_LOGGER(0).Info("failed to set certificate in service.");
      EndWithError(answer, "pipe_error");
    }
    return;
  }
  CV_LOGGER(0).Info("https: `add node` response ok but VerifyCert failed");
  const std::string stamp = Core::JsonText(answer["timestamp"]);
  char* end = nullptr;
  const long long t = stamp.empty() ? 0 : std::strtoll(stamp.c_str(), &end, 10);
  const long long now = static_cast<long long>(std::time(nullptr));
  // A clock more than an hour off is blamed for the rejected certificate: a difference of 3601
  // seconds gives "wrong_local_time", 3600 still "bad_certificate". A stamp that is missing or has
  // trailing text also gives "bad_certificate".
  if (t != 0 && end && *end == '\0' && std::llabs(t - now) > 3600)
    EndWithError(answer, "wrong_local_time");
  else
    EndWithError(answer, "bad_certificate");
}

// The service keeps the key of its own request: a certificate for another
// key would leave it with an identity it cannot use.
bool CLoginFsm::CertificateMatchesRequest(const std::string& certificate) const {
  const std::string csr = GetLoginInfo().csr;
  // The memory BIOs read the strings in place without copying, so csr and certificate must outlive
  // them.
  BIO* cert_bio = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
  BIO* csr_bio = BIO_new_mem_buf(csr.data(), static_cast<int>(csr.size()));
  X509* x509 = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  X509_REQ* req = csr_bio ? PEM_read_bio_X509_REQ(csr_bio, nullptr, nullptr, nullptr) : nullptr;
  // The get0 calls return keys still owned by the certificate and the request, so the comparison
  // comes before the frees. A failed parse leaves null, which makes the result false; the free
  // functions accept null.
  EVP_PKEY* cert_key = x509 ? X509_get0_pubkey(x509) : nullptr;
  EVP_PKEY* req_key = req ? X509_REQ_get0_pubkey(req) : nullptr;
  const bool same = cert_key && req_key && EVP_PKEY_eq(cert_key, req_key) == 1;
  X509_free(x509);
  X509_REQ_free(req);
  BIO_free(cert_bio);
  BIO_free(csr_bio);
  return same;
}

// Hands the certificate to the local service with the timeout given at login. False when there is
// no connection or manager, or the command is not sent.
bool CLoginFsm::SendCertificate(const std::string& email, const std::string& certificate) {
  const auto connection = controller_->GetConnection();
  const auto manager = controller_->GetCommandManager();
  if (!connection || !manager) return false;
  const int request_id = controller_->NextCommandId();
  sub_state_ = kSetCertificate;
  request_id_ = request_id;
  int timeout;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timeout = timeout_;
  }
  std::weak_ptr<CLoginFsm> weak = weak_from_this();
  const bool sent =
      manager->SetCertificate(
          connection, email, certificate, timeout, request_id,
          [weak](int id, const Json::Value& answer) {
            if (const auto self = weak.lock()) self->SetCmdResult(id, answer);
          },
          [weak](int id) {
            if (const auto self = weak.lock()) self->SetCmdTimeout(id);
          }) != 0;
  if (!sent) {
    sub_state_ = kIdle;
    request_id_ = 0;
  }
  return sent;
}

// Any error here ends the login, connection errors included; only the add is retried. After "OK"
// the add is sent again with the same credentials.
void CLoginFsm::OnDeleteNodeResult(const Json::Value& answer) {
  const std::string error = Core::JsonText(answer["error"]);
  const int status = static_cast<int>(Core::JsonInt(answer["http_status_code"], -1, -1, 65535));
  CV_LOGGER(0).Info("answer on delete node sub command: %s (http status %d)", error.c_str(),
                    status);
  if (error != "OK") {
    EndWithAnswer(answer);
    return;
  }
  if (!ResendAdd()) {
    CV_LOGGER(0).Info("failed to send add node command after delete node.");
    Json::Value result(Json::objectValue);
    result["error"] = "ERROR";
    EndWith(result);
  }
}

void CLoginFsm::OnSetCertificateResult(const Json::Value& answer) {
  const std::string error = Core::JsonText(answer["error"]);
  CV_LOGGER(0).Info("answer on set certificate sub command: %s", error.c_str());
  if (error != "OK") {
    // The service's answer goes to the client unfiltered here, unlike the answers of the account
    // server.
    EndWith(answer);
    return;
  }
  Json::Value result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, because EndWith clears saved_result_ before it passes the result on.
    result = saved_result_.isObject() ? saved_result_ : answer;
  }
  if (!result.isMember("error")) result["error"] = "OK";
  EndWith(result);
}

}  // namespace corvane::control
