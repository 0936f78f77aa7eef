// Signed form requests to the account server and their results.
#include <atomic>
#include <memory>

#include "control/account_reply.h"
#include "control/dll_controller.h"
#include "control/dll_model.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/settings_global.h"
#include "net/https.h"
#include "net/proxy_config.h"
#include "net/proxy_settings.h"

namespace corvane::control {

namespace {

// A reply the HTTPS client delivers on its own thread is handed to the work
// loop that was running when the request started. The loop is held weakly:
// after a shut-down it is gone or stopped, the result is dropped, and nothing
// of the controller is touched.
void Deliver(const std::weak_ptr<Core::WorkLoop>& weak_loop, const FSetCmdResult& on_result,
             int id, Json::Value result) {
  const auto loop = weak_loop.lock();
  if (!loop || !on_result) return;
  loop->PerformAfter(100, [on_result, id, result] { on_result(id, result); });
}

// True when the main configuration sends requests through a proxy.
bool ProxyConfigured() {
  const auto settings = corvane::ProxySettings::JsonToProxySettings(Net::GetProxySettings(false));
  return settings && settings->enabled && settings->type != "none";
}

}  // namespace

bool CDllController::PostToAccountServer(const std::string& path, const Net::HTTPS::Fields& form,
                                         int id, FSetCmdResult on_result) {
  const std::string host = Settings::Global::Get("server_host", Settings::Global::Default::server_host);
  const std::string port = Settings::Global::Get("https_port", "8063");
  const auto request = Net::HTTPS::POST(host, port, path, form);
  if (!request) return false;
  // Only root may authenticate to the proxy as the service; everyone else
  // uses the credentials of their own settings file, or none.
  bool own_credentials = true;
  if (!Platform::IsLaunchedAsRoot()) {
    const auto model = GetModel();
    Json::Value auth = model ? model->GetProxyAuth() : Json::Value();
    own_credentials = !auth.isNull();
    request->SetProxyAuth(std::move(auth));
  }
  const std::weak_ptr<Core::WorkLoop> loop = GetWorkLoop();
  return request->Launch(
      [path, id, on_result, loop](unsigned int status, const std::string& body) {
        // Replies may carry certificates and account data: only their size
        // is logged.
        CV_LOGGER(0).Debug("cmd#%d '%s' status: %u, response: %zu bytes", id, path.c_str(),
                           status, body.size());
        Deliver(loop, on_result, id, ResultOfAccountReply(status, body));
      },
      [path, id, on_result, loop, own_credentials](const std::string& error) {
        CV_LOGGER(0).Debug("cmd#%d '%s' error: %s", id, path.c_str(), error.c_str());
        static std::atomic<bool> warned{false};
        if (!own_credentials && ProxyConfigured() && !warned.exchange(true))
          CV_LOGGER(0).Warning(
              "Request through the proxy failed; if it asks for a password, set "
              "\"proxy_auth\" in '%s'",
              CDllModel::GetSettingsPath().c_str());
        Json::Value result(Json::objectValue);
        result["error"] = "http_connection_error";
        result["http_error"] = error;
        Deliver(loop, on_result, id, result);
      });
}

}  // namespace corvane::control
