#pragma once

#include <QSize>
#include <QWidget>

// The base of every row of the device list: the list asks it for the row's
// height and kind.
class CBaseItemWidget : public QWidget {
  Q_OBJECT

 public:
  // Row kinds.
  enum Kind : int {
    kComputer = 0,
    kUsbDevice = 1,
    kSerialPort = 2,
    kNotificationBar = 3,
    kShareSettings = 4,
  };

  explicit CBaseItemWidget(QWidget* parent);

  // Width 0, height the row's height in pixels.
  virtual QSize rowSizeHint() const = 0;
  virtual int kind() const = 0;

 signals:
  void device_list_updated();
};
