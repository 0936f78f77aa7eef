#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

namespace corvane::testing {

// While alive, takes every address the GUI hands to
// QDesktopServices::openUrl for "http", "https" and "file" and records it
// instead of starting a browser, so tests can check what a click opened and
// nothing leaves the machine. One at a time.
class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  UrlRecorder();
  ~UrlRecorder() override;
  UrlRecorder(const UrlRecorder&) = delete;
  UrlRecorder& operator=(const UrlRecorder&) = delete;

  const QList<QUrl>& Urls() const { return urls_; }
  // The recorded addresses as text, in order.
  QStringList Texts() const;
  void Clear() { urls_.clear(); }

 public slots:
  void Open(const QUrl& url);

 private:
  QList<QUrl> urls_;
};

}  // namespace corvane::testing
