#include "gui/web_page.h"

#include <QDesktopServices>
#include <QUrl>

#include "gui/text_conversion.h"

void OpenWebPage(const std::string& address) {
  QDesktopServices::openUrl(QUrl::fromUserInput(ToQString(address)));
}
