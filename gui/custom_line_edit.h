#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPointer>

// A frameless line edit with a one-pixel frame that shows focus and error,
// an error mark left of it (a sibling, so it can sit outside the edit) and,
// in password fields, a "Caps Lock is On" tip when letters come in the wrong
// case for the Shift key.
class CCustomLineEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit CCustomLineEdit(QWidget* parent);
  // Takes its mark along, which lives beside it in the parent.
  ~CCustomLineEdit() override;

  // Error flag on and keyboard focus to the edit; the mark shows when
  // `showMark` is set.
  void ShowError(bool showMark);
  void ClearError();

  // An in-place editor of a list row keeps the Return and Enter that end its
  // edit; a page's fields pass them on to the window, whose Return accepts
  // the page (on the device page: the current row's main action).
  void SetInPlace(bool inPlace) { in_place_ = inPlace; }

  bool HasError() const { return error_; }
  // The error mark, for whoever lays out or checks the edit.
  QLabel* ErrorMark() const { return mark_; }

 signals:
  void editingCanceled();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void PlaceMark();

  QPointer<QLabel> mark_;
  bool error_ = false;
  bool in_place_ = false;
};
