#pragma once

#include <QDialog>

class QLabel;

// The About box: product images, the GUI's and the server's versions, the
// account's team-member or user-name line and the copyright line, as the
// model holds them when the box is built.
class CAboutDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDialog(QWidget* parent);
  ~CAboutDialog() override;

 private:
  struct Form {
    QLabel* labelLogo = nullptr;
    QLabel* labelCorvane = nullptr;
    QLabel* labelDaemonVersion = nullptr;
    QLabel* labelServerVersion = nullptr;
    QLabel* labelTeamMember = nullptr;
    QLabel* labelUsername = nullptr;
    QLabel* labelCopyright = nullptr;
  };

  void SetupForm();

  Form* form_ = nullptr;
};
