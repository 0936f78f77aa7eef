#pragma once

#include <cstdlib>
#include <string>

#include <QColor>
#include <QImage>
#include <QWidget>

namespace corvane::testing {

// The widget as it draws now, at scale 1.
inline QImage Grab(QWidget& widget) {
  return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

inline std::string Rgb(const QColor& color) {
  return std::to_string(color.red()) + "," + std::to_string(color.green()) + "," +
         std::to_string(color.blue());
}

inline std::string RgbAt(const QImage& image, int x, int y) {
  return Rgb(QColor(image.pixel(x, y)));
}

// The pixel of `area` farthest from `background`: the ink of text drawn on
// it, where the strokes are wide enough to cover whole pixels.
inline QColor Ink(const QImage& image, const QRect& area, const QColor& background) {
  QColor best = background;
  int best_distance = -1;
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c(image.pixel(x, y));
      const int distance = std::abs(c.red() - background.red()) +
                           std::abs(c.green() - background.green()) +
                           std::abs(c.blue() - background.blue());
      if (distance > best_distance) {
        best_distance = distance;
        best = c;
      }
    }
  }
  return best;
}

}  // namespace corvane::testing
