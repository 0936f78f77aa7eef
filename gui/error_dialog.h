#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// The modal message of the controller's dialog notifications: a caption, a
// large header, a wrapped body and one or two buttons chosen by the type,
// laid out by absolute geometry. Types: 3 and 14 Contact us / Ok, 4 Help /
// Ok, 9 a centred Close, 10 Open website / Close. Type 7 is the window's
// plain message box; should one be built here it gets its title and nothing
// else. Any other type shows as type 9.
class CErrorDialog : public QDialog {
  Q_OBJECT

 public:
  CErrorDialog(int type, const QString& caption, const QString& header, const QString& text,
               QWidget* parent);
  ~CErrorDialog() override;

  QLabel* HeaderLabel() const { return header_; }
  QLabel* TextLabel() const { return text_; }
  QPushButton* LeftButton() const { return left_; }
  QPushButton* RightButton() const { return right_; }

 public slots:
  void contact();
  void help();
  void website();
  void ok();
  void cancel();

 private:
  void Layout(const QString& header, const QString& text);

  QLabel* header_ = nullptr;
  QLabel* text_ = nullptr;
  QPushButton* left_ = nullptr;
  QPushButton* right_ = nullptr;
};
