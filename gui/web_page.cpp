#include "gui/web_page.h"

#include <QDesktopServices>
#include <QUrl>

#include "core/logging.h"
#include "gui/text_conversion.h"

void OpenWebPage(const std::string& address) {
  const QUrl url = QUrl::fromUserInput(ToQString(address));
  // Only web pages: an address from a setting or the server must never
  // open a local file or start another program's scheme.
  const QString scheme = url.scheme().toLower();
  if (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) {
    CV_LOGGER(0).Info("Not a web page, not opened: %s", address.c_str());
    return;
  }
  QDesktopServices::openUrl(url);
}
