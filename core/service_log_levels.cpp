/*
 * Connects two configuration keys to two log channels: a change of either key calls one shared
 * callback, which reads the level again and sets that key's channel.
 */
#include "core/service_log_levels.h"

#include <cstring>

#include "core/logging.h"
#include "core/settings_global.h"

namespace corvane::Core::Logging {

namespace {
constexpr const char* kServiceKey = "daemon_log_level";
constexpr const char* kEngineKey = "tilousb_log_level";
}  // namespace

void ApplyServiceLogLevel(const char* key) {
  if (!key) return;
  if (std::strcmp(key, kServiceKey) == 0)
    SetLevel(Settings::Global::Get(kServiceKey, 3), kServiceChannel);
  else if (std::strcmp(key, kEngineKey) == 0)
    SetLevel(Settings::Global::Get(kEngineKey, 0), kEngineChannel);
}

void FollowServiceLogLevels() {
  // Registering only stores the callback; no level is set here.
  Settings::Global::Notify(kServiceKey, ApplyServiceLogLevel);
  Settings::Global::Notify(kEngineKey, ApplyServiceLogLevel);
}

}  // namespace corvane::Core::Logging
