#pragma once

#include <array>

#include <QLabel>
#include <QPixmap>

class QTimer;

// The busy animation: four frames shown in turn, 200 ms each, from
// construction until the throbber is destroyed, shown or not.
class CThrobber : public QLabel {
  Q_OBJECT

 public:
  explicit CThrobber(QWidget* parent);

  int FrameIndex() const { return index_; }

 public slots:
  void timer_tick();

 private:
  void ShowFrame(int index);

  std::array<QPixmap, 4> frames_;
  int index_ = 0;
  QTimer* timer_ = nullptr;
};
