#pragma once

#include <string>

#include <QByteArray>
#include <QString>

// Texts between the controller, the model and the widgets are UTF-8 strings;
// widgets convert at their edge with these.
inline QString ToQString(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}
inline QString ToQString(const char* utf8) { return QString::fromUtf8(utf8); }
inline std::string ToUtf8(const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}
inline std::string ToStdString(const QByteArray& bytes) {
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}
