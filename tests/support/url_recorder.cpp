/*
 * Collects the URLs passed to QDesktopServices in a list while a UrlRecorder lives.
 */
#include "tests/support/url_recorder.h"

#include <QDesktopServices>

namespace corvane::testing {

namespace {
const char* const kSchemes[] = {"http", "https", "file"};
}  // namespace

UrlRecorder::UrlRecorder() {
  // Qt finds the slot by this text at run time, so renaming Open still compiles but ends the
  // recording.
  for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, this, "Open");
}

UrlRecorder::~UrlRecorder() {
  for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
}

QStringList UrlRecorder::Texts() const {
  QStringList texts;
  for (const QUrl& url : urls_) texts << url.toString();
  return texts;
}

void UrlRecorder::Open(const QUrl& url) { urls_.append(url); }

}  // namespace corvane::testing
