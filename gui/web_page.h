#pragma once

#include <string>

// Opens a page in the desktop's browser: the UTF-8 address goes through
// QUrl::fromUserInput to QDesktopServices::openUrl, when it is an http or
// https address; any other is only logged. Whether the desktop could open it
// is not reported.
void OpenWebPage(const std::string& address);
