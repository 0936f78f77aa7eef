#pragma once

#include <QColor>
#include <QPixmap>
#include <QPushButton>

// A button drawn from two images over a background with a bottom line: the
// active image while it is down or under the mouse, else the normal one.
class CImageButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CImageButton(QWidget* parent);
  CImageButton(QWidget* parent, const QColor& background, const QColor& line,
               const QPixmap& normal, const QPixmap& active);

  void SetAppearance(const QColor& background, const QColor& line, const QPixmap& normal,
                     const QPixmap& active);

  QColor Background() const { return background_; }
  QColor Line() const { return line_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor background_;
  QColor line_;
  QPixmap normal_;
  QPixmap active_;
};
