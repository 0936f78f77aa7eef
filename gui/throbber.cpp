/*
 * Plays a looping animation in a label: the constructor loads the frames and starts a repeating
 * timer, and each tick shows the next one, wrapping from index 3 to 0.
 */
#include "gui/throbber.h"

#include <QTimer>

CThrobber::CThrobber(QWidget* parent) : QLabel(parent) {
  for (size_t i = 0; i < frames_.size(); ++i) {
    frames_[i] = QPixmap(QString(":/res/loading/loading-%1.png").arg(i + 1));
  }
  ShowFrame(0);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, &CThrobber::timer_tick);
  timer_->start(200);
}

void CThrobber::timer_tick() { ShowFrame((index_ + 1) % static_cast<int>(frames_.size())); }

void CThrobber::ShowFrame(int index) {
  index_ = index;
  const QPixmap& frame = frames_[static_cast<size_t>(index)];
  setPixmap(frame);
  setFixedSize(frame.size());
}
