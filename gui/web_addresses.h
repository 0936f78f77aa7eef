#pragma once

#include <string>

// Addresses of pages of the maker's web site: the site's base (scheme and
// host) followed by a fixed path. The base is the read-only main.conf key
// "gui_web_base"; every address is built anew at each call, so a changed base
// or e-mail shows in the next address built.
namespace web_paths {
inline constexpr const char* kAccount = "/account/linux";
inline constexpr const char* kTokens = "/account/tokens";
inline constexpr const char* kRecovery = "/recovery/linux";
inline constexpr const char* kContacts = "/contacts";
inline constexpr const char* kInstallGuide =
    "/wiki/user-guides/corvane/corvane-linux/install-corv-lin.html";
inline constexpr const char* kUserGuide = "/wiki/user-guides/corvane-linux.html";
inline constexpr const char* kTokenGuide =
    "/wiki/user-guides/corvane/corvane-linux/log-in-via-token.html";
inline constexpr const char* kRegistration = "/registration/linux";
// Opened directly by the window.
inline constexpr const char* kContactsTracked =
    "/contacts/?utm_source=corvanebuildlinux&utm_medium=software&utm_campaign=softwaretracking";
inline constexpr const char* kDownload = "/download.html";
}  // namespace web_paths

inline constexpr const char* kDefaultWebBase = "https://www.corvane.example";

// The base without trailing "/".
std::string WebBase();
// The base followed by `path`.
std::string WebAddress(const char* path);
// The same, then "/?email=" and the e-mail percent-encoded as RFC 3986 says
// (every byte other than ASCII letters, digits, "-", ".", "_" and "~" becomes
// "%XX"); with an empty e-mail the address ends with the path.
std::string WebAddressWithEmail(const char* path, const std::string& email);
