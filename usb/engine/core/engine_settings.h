#pragma once

namespace tilo::impl {

// The one place the engine reads its configuration: an integer key of the
// service's configuration file, or `defaultValue` when it is absent or
// unreadable. Callers keep the value they read (each key is read once).
int readSetting(const char* key, int defaultValue);

}  // namespace tilo::impl
