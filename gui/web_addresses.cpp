/*
 * Builds page addresses by joining the configured base, stripped of trailing slashes, to a path
 * that brings its own leading slash.
 */
#include "gui/web_addresses.h"

#include <QByteArray>

#include "core/settings_global.h"

std::string WebBase() {
  std::string base = corvane::Settings::Global::Get("gui_web_base", kDefaultWebBase);
  // A key that is present but empty counts as unset.
  if (base.empty()) base = kDefaultWebBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string WebAddress(const char* path) { return WebBase() + path; }

std::string WebAddressWithEmail(const char* path, const std::string& email) {
  std::string address = WebAddress(path);
  if (email.empty()) return address;
  const QByteArray encoded = QByteArray::fromStdString(email).toPercentEncoding();
  return address + "/?email=" + encoded.toStdString();
}
