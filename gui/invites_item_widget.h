#pragma once

#include <memory>

#include <QSize>
#include <QString>

#include "gui/base_item_widget.h"
#include "gui/model_records.h"

class CBluePushButton;
class CCustomComboBox;
class CHoverableLabel;
class QLabel;
class QVBoxLayout;

// The share settings of one device, under its row: the invites already sent,
// each with its state and a "Delete" link, and a field to invite an address
// or a team member's "@nick".
class CInvitesItemWidget : public CBaseItemWidget {
  Q_OBJECT

 public:
  CInvitesItemWidget(std::shared_ptr<BaseDeviceInfo> record, QWidget* parent);

  // Shows the invites of a new or changed record; null leaves the row as it is.
  void SetDevice(std::shared_ptr<BaseDeviceInfo> record);
  const std::shared_ptr<BaseDeviceInfo>& Device() const { return record_; }

  QSize rowSizeHint() const override;
  int kind() const override { return 4; }

 public slots:
  void closeShareSettings();
  void deleteInvite(QString qEmail);
  void sendInvite();
  void comboTextChanged(const QString& text);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Remember(const std::string& typed);
  void RefillChoices();

  std::shared_ptr<BaseDeviceInfo> record_;
  int shown_ = 0;
  QLabel* title_ = nullptr;
  CHoverableLabel* close_ = nullptr;
  CCustomComboBox* field_ = nullptr;
  CBluePushButton* send_ = nullptr;
  QVBoxLayout* panel_layout_ = nullptr;
};
