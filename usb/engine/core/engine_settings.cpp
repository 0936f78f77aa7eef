/*
 * Reads integer settings from the service's global settings if their header exists at build time;
 * otherwise a read yields the caller's default.
 */
#include "usb/engine/core/engine_settings.h"

#if __has_include("core/settings_global.h")
#include "core/settings_global.h"
#define TILO_HAVE_GLOBAL_SETTINGS 1
#endif

namespace tilo::impl {

int readSetting(const char* key, int defaultValue) {
#ifdef TILO_HAVE_GLOBAL_SETTINGS
  return corvane::Settings::Global::Get(key, defaultValue);
#else
  (void)key;
  return defaultValue;
#endif
}

}  // namespace tilo::impl
