#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <QPoint>
#include <QSize>

#include "gui/base_item_widget.h"
#include "gui/model_records.h"

class CBluePushButton;
class CCustomLineEdit;
class CGradientPushButton;
class QLabel;
class QMenu;
class QStackedWidget;
class QTimer;

// One USB device or serial port of a computer of the account in the device
// list: class icon, name, description with its editor, status line and the
// action buttons. The slots turn the user's actions into controller commands;
// the row never changes its record.
class CUsbItemWidget : public CBaseItemWidget {
  Q_OBJECT

 public:
  CUsbItemWidget(std::shared_ptr<BaseDeviceInfo> record, QWidget* parent);

  // Shows a new or refreshed record of the same device.
  void SetDevice(std::shared_ptr<BaseDeviceInfo> record);
  const std::shared_ptr<BaseDeviceInfo>& Device() const { return record_; }

  // Connects with the compression name; an empty name uses the default.
  void ConnectWithCompression(const std::string& compression);

  QSize rowSizeHint() const override;
  int kind() const override;

 public slots:
  void contextMenuRequested(QPoint point);
  void deviceDescriptionEditFinished();
  void deviceDescriptionEditCanceled();
  void serialPortNameEditFinished();
  void serialPortNameEditCanceled();
  void updateDevice();
  void DoAction();
  void LockDevice();
  void UnlockDevice();
  void SetDisconnectTimeoutNone();
  void SetDisconnectTimeout1M();
  void SetDisconnectTimeout10M();
  void SetDisconnectTimeout1H();
  void DisconnectDevice();
  void SetCompressionBestspeed();
  void SetCompressionBestsize();
  void SetCompressionNone();
  void ChangeDeviceDescription();
  void ConnectDeviceCompressionBestspeed();
  void ConnectDeviceCompressionBestsize();
  void ConnectDeviceCompressionNone();
  void ForgetConnection();
  void OpenShareSettings();
  void AcceptInvite();
  void DeleteInvite();
  void ChangeSerialPortName();

 protected:
  bool event(QEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  // The record's fields that the library's thread changes, copied under the
  // model's node mutex.
  struct Snapshot {
    int state = 0;
    bool busy = false;
    bool locked = false;
    std::shared_ptr<NotificationInfo> error;
    std::size_t invites = 0;
    std::string invite_id;  // of the first invite
    std::string invite_email;
    std::string invite_status;
  };
  Snapshot Read() const;
  bool Unavailable(const Snapshot& now) const;
  // Not the own account's, and its first invite has the status.
  bool ForeignInvite(const Snapshot& now, const char* status) const;

  void UpdateLocalStatus();
  void UpdateRemoteStatus();
  void ShowStatus(const std::string& text, const char* style);

  void FillLocalMenu(QMenu* menu, const Snapshot& now);
  void FillRemoteMenu(QMenu* menu, const Snapshot& now);
  void AddCompressionMenu(QMenu* menu, bool enabled);
  void ChangeCompression(const char* word);
  void SetDisconnectTimeout(int seconds);
  void SetEditing(bool editing);

  std::shared_ptr<BaseDeviceInfo> record_;
  QLabel* icon_ = nullptr;
  QLabel* timer_icon_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* description_ = nullptr;
  CCustomLineEdit* editor_ = nullptr;
  QStackedWidget* description_stack_ = nullptr;
  QLabel* status_ = nullptr;
  CGradientPushButton* main_button_ = nullptr;
  CBluePushButton* accept_button_ = nullptr;
  CGradientPushButton* decline_button_ = nullptr;
  QStackedWidget* action_stack_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
};
