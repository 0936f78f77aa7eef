#pragma once

#include <array>

#include <QColor>
#include <QLabel>

// A label that acts as a link or an image button: its text changes colour
// under the mouse and while pressed, and a press released inside it emits
// clicked(). A label without text paints as a plain QLabel (images).
class CHoverableLabel : public QLabel {
  Q_OBJECT

 public:
  explicit CHoverableLabel(QWidget* parent);

 signals:
  void clicked();
  void hover(bool bHovered);

 protected:
  // Text colours in state order: normal, pressed, disabled, hover.
  CHoverableLabel(const QColor& normal, const QColor& pressed, const QColor& disabled,
                  const QColor& hover, QWidget* parent);

  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  std::array<QColor, 4> colors_;
  bool pressed_ = false;
  bool hovered_ = false;
};

// The text links of the window's form.
class CLinkHoverableLabel : public CHoverableLabel {
  Q_OBJECT

 public:
  explicit CLinkHoverableLabel(QWidget* parent);
};

// The "Delete" links of the share settings.
class CBlueHoverableLabel : public CHoverableLabel {
  Q_OBJECT

 public:
  explicit CBlueHoverableLabel(QWidget* parent);
};
