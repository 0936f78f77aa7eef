// The node identity of a session: its TLS context and its renewal before the
// certificate expires.

#include <ctime>
#include <utility>

#include "core/logging.h"
#include "core/platform.h"
#include "core/tools.h"
#include "net/json_request.h"
#include "net/ssl_identity.h"
#include "protocol/vocabulary_node.h"
#include "service/session_impl.h"

namespace corvane {

namespace {

constexpr long kShortLifetime = 691199;   // at most this long: renew a day ahead
constexpr long kThirdOfLifetime = 259200; // else a third of the lifetime, in days
constexpr int kRenewalKeyBits = 2048;

}  // namespace

std::string SessionImpl::ReadIdentity() const {
  std::lock_guard<std::mutex> lock(_user->fields_mutex);
  return _user->ident;
}

bool SessionImpl::SetupIdentity(const std::string& identity) {
  auto log = CV_LOGGER(0);
  const std::string email = Email();
  log.Info("Setting up Identity of Session '%s'...", email.c_str());
  const long checked_at = static_cast<long>(Core::Tools::Time() / 1000);
  const bool valid = SSL::ValidateIdentity(identity, true);
  // A certificate that is not valid yet only shows a clock that is behind:
  // the identity is kept and the connection attempts wait for the clock.
  const bool clock_behind = !valid && IdentityClockIsBehind(identity, checked_at);
  if (!valid && !clock_behind) {
    log.Error("Identity of '%s' verification failed.", email.c_str());
  } else {
    SSL::Context context = SSL::CreateContext(identity, "", true);
    {
      std::lock_guard<std::mutex> lock(_link_guard);
      _ssl_context = context;
    }
    if (!context) {
      log.Error("Failed to create SSL Context with provided identity: '%s'", email.c_str());
    } else {
      _connector.UpdateSSLContext(context);
      if (clock_behind) {
        if (!_clock_behind_logged.exchange(true))
          log.Error("Identity of '%s' is not valid yet: the system clock seems to be behind.",
                    email.c_str());
        SetStatusFlag(SSL_CRT_EXISTS, true);
        return true;
      }
      SetStatusFlag(SSL_CRT_EXISTS, true);
      SetStatusFlag(SSL_CRT_VALID, true);
      log.Info("Successfully setup Identity of Session '%s'.", email.c_str());
      return true;
    }
  }
  SetStatusFlag(SSL_CRT_EXISTS, false);
  SetStatusFlag(SSL_CRT_VALID, false);
  return false;
}

int64_t SessionImpl::RenewalAdvanceDays(bool readable, long begin, long end) {
  const int64_t length = static_cast<int64_t>(end) - static_cast<int64_t>(begin);
  if (!readable || length <= kShortLifetime) return 1;
  return length / kThirdOfLifetime;
}

void SessionImpl::VerifyIdentityExpiration() {
  auto log = CV_LOGGER(0);
  const std::string identity = ReadIdentity();
  log.Info("Verifing Identity expiration of Session '%s'", Email().c_str());
  long begin = 0, end = 0;
  const bool readable = SSL::GetIdentityBeginEndTime(identity, begin, end);
  const int64_t advance = RenewalAdvanceDays(readable, begin, end);
  log.Debug("re-sign certificate in advance: %d day(s)", static_cast<int>(advance));
  const int64_t delay = static_cast<int64_t>(SSL::GetIdentityExpiration(identity)) -
                        static_cast<int64_t>(::time(nullptr)) - advance * 86400 + 1;
  if (delay > 0) {
    Post([](SessionImpl& self) { self.VerifyIdentityExpiration(); }, delay * 1000);
  } else {
    bool activity = false;
    {
      std::lock_guard<std::mutex> lock(_user->fields_mutex);
      activity = _user->activity;
    }
    if (activity) {
      log.Info("It's time to resign certificate");
      Post([](SessionImpl& self) { self.GetNewCertificate(); }, _timings.renew_request_ms);
    } else {
      log.Warning("certificate will not be re-signed as there was no activity for a long time");
      Post([](SessionImpl& self) { self.VerifyIdentityExpiration(); }, _timings.idle_recheck_ms);
    }
  }
  log.Info("Resign of certificate in %d days %02d:%02d:%02d", static_cast<int>(delay / 86400),
           static_cast<int>(delay % 86400 / 3600), static_cast<int>(delay % 3600 / 60),
           static_cast<int>(delay % 60));
}

void SessionImpl::GetNewCertificate() {
  const std::string hid = Platform::GetSystemHID();
  const std::string email = Email();
  std::string request, key;
  SSL::GenerateCSR(kRenewalKeyBits, hid, "_", request, key);
  if (request.empty() || key.empty()) {
    CV_LOGGER(0).Error("Failed to make a certificate request");
    return;
  }
  JSON::Parameters params("cmd", protocolv3::node::cmd::get_new_certificate);
  params["email"] = email;
  params["hid"] = hid;
  params["csr"] = request;
  auto self = shared_from_this();
  JSON::SendRequest(
      "master", GetMaster(), params,
      [self, key](const Json::Value& answer) {
        auto log = CV_LOGGER(0);
        const std::string identity =
            (answer.isObject() ? answer["certificate"].asString() : std::string()) + key;
        // The old identity stays unless the new certificate works with the new key.
        if (!SSL::ValidateIdentity(identity, true)) {
          log.Error("The renewed certificate of '%s' does not form a valid identity; the current "
                    "one is kept.",
                    self->Email().c_str());
          return;
        }
        bool active = self->_steps->HasKnownConnections(*self) || self->_control.HasClients();
        {
          std::lock_guard<std::mutex> lock(self->_user->fields_mutex);
          self->_user->ident = identity;
          self->_user->activity = active;
        }
        // The renewed identity serves at once; unsaved, the next start takes
        // the stored one, renewed before it expired, and renews it again.
        self->_user->SaveChange("the renewed node identity");
        // Cleared after the save: a mark set meanwhile is then stored again.
        if (!active) self->_activity_saved.store(false);
        self->SetupIdentity(identity);
      },
      [](const std::string& err, const Json::Value&) {
        CV_LOGGER(0).Error("Failed to 'get_new_certificate': %s", err.c_str());
      });
}

}  // namespace corvane
