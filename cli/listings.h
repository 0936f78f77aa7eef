#pragma once

#include <cstdio>
#include <string>

namespace corvane::cli {

// The device block of show-local (local) and show-remote; 0, or 1 after the
// message of the first device that cannot be read.
int PrintDeviceList(std::FILE* out, const std::string& id_comp, int expected_count, bool verbose,
                    bool local, bool invites);
// The device block of show-invite.
int PrintInviteDeviceList(std::FILE* out, const std::string& id_comp, int expected_count,
                          bool verbose);
// show-local ("local"), show-remote ("remote") and show-invite ("other").
int ShowComputers(std::FILE* out, const std::string& scope, bool devices, bool verbose,
                  bool invites, bool online, bool offline);

}  // namespace corvane::cli
