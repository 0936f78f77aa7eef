#include "service/session.h"

#include "core/logging.h"

namespace corvane {

Session::~Session() = default;

Session::Ptr Session::Create(Settings::User::Ptr user, OnLogout) {
  // The account session with the central server is not part of this build
  // yet: every account stays without one.
  CV_LOGGER(0).Error("No session implementation for '%s'", user ? user->email.c_str() : "");
  return nullptr;
}

}  // namespace corvane
