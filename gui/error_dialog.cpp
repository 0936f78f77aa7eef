/*
 * Builds a fixed-size modal message whose type decides which buttons exist and what they do. The
 * constructor creates and connects the buttons, then Layout places them and adds the header and
 * body between the top edge and the button row. The slots behind the left button open a web page
 * and then close the dialog; those behind the right one only close it.
 */
#include "gui/error_dialog.h"

#include <algorithm>

#include <QFontMetrics>
#include <QLabel>

#include "gui/custom_push_button.h"
#include "gui/model.h"
#include "gui/ui_text.h"
#include "gui/web_page.h"

namespace {

constexpr int kWidth = 485;
constexpr int kHeight = 235;
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 30;

// The buttons of a type: the left one may be absent; the right one closes.
enum class Left { kNone, kContact, kHelp, kWebsite };
// The right button is present in each combination; only its text and the slot it calls vary.
struct Buttons {
  Left left;
  int right_text;  // catalogue entry of the right button
  bool right_ok;   // ok() rather than cancel()
};

// Type 7 is the window's message box and has no buttons here; any type the
// controller does not use shows a plain Close.
Buttons ButtonsOfType(int type) {
  switch (type) {
    case 3:
    case 14:
      return {Left::kContact, IDS_BUTTON_OK, true};
    case 4:
      return {Left::kHelp, IDS_BUTTON_OK, true};
    case 10:
      return {Left::kWebsite, IDS_BTN_CLOSE, false};
    default:
      return {Left::kNone, IDS_BTN_CLOSE, false};
  }
}

}  // namespace

CErrorDialog::CErrorDialog(int type, const QString& caption, const QString& header,
                           const QString& text, QWidget* parent)
    : QDialog(parent) {
  if (objectName().isEmpty()) setObjectName("CErrorDialog");
  resize(kWidth, kHeight);
  setModal(true);
  setFixedWidth(kWidth);
  // Positions are computed once, in the constructor, and nothing lays the dialog out again, so its
  // size must not change.
  setFixedHeight(kHeight);
  setWindowTitle(caption);
  // Leaves before any child is made: the four widget accessors then return null, which a caller
  // must allow for.
  if (type == 7) return;

  const Buttons buttons = ButtonsOfType(type);
  switch (buttons.left) {
    case Left::kContact:
      left_ = new CGreyPushButton(this);
      left_->setText(UiText(IDS_BUTTON_CONTACT));
      connect(left_, &QPushButton::clicked, this, &CErrorDialog::contact);
      break;
    case Left::kHelp:
      left_ = new CGreyPushButton(this);
      left_->setText(UiText(IDS_BUTTON_HELP));
      connect(left_, &QPushButton::clicked, this, &CErrorDialog::help);
      break;
    case Left::kWebsite:
      left_ = new CBluePushButton(this);
      left_->setText(UiText(IDS_BTN_WEBSITE));
      connect(left_, &QPushButton::clicked, this, &CErrorDialog::website);
      break;
    // left_ stays null here, and Layout takes that as the sign to centre the right button.
    case Left::kNone:
      break;
  }
  right_ = new CGreyPushButton(this);
  right_->setText(UiText(buttons.right_text));
  if (buttons.right_ok) {
    connect(right_, &QPushButton::clicked, this, &CErrorDialog::ok);
  } else {
    connect(right_, &QPushButton::clicked, this, &CErrorDialog::cancel);
  }
  if (left_ != nullptr) left_->setObjectName("buttonLeft");
  right_->setObjectName("buttonRight");
  // Comes after the buttons, since Layout uses right_ without a null check and tests left_ to
  // choose the arrangement.
  Layout(header, text);
}

CErrorDialog::~CErrorDialog() = default;

void CErrorDialog::Layout(const QString& header, const QString& text) {
  const int w = width();
  const int h = height();
  const int button_top = h - 65;
  if (left_ != nullptr) {
    // The pair is centred around the gap. At width 485 the third is 95, cut to 50; the left button
    // then spans 117 to 217 and the right one starts at 267.
    const int gap = std::clamp((w - 2 * kButtonWidth) / 3, 10, 50);
    left_->setGeometry((w - gap) / 2 - kButtonWidth, button_top, kButtonWidth, kButtonHeight);
    right_->setGeometry((w + gap) / 2, button_top, kButtonWidth, kButtonHeight);
  } else {
    right_->setGeometry((w - kButtonWidth) / 2, button_top, kButtonWidth, kButtonHeight);
  }

  header_ = new QLabel(this);
  header_->setObjectName("labelHeader");
  // The texts carry other computers' names: never markup.
  header_->setTextFormat(Qt::PlainText);
  header_->setText(header);
  QFont header_font("Open Sans");
  header_font.setPointSize(14);
  header_->setFont(header_font);
  // The label is made exactly as large as its text in this font, so centring the box centres the
  // words.
  const QRect header_box = QFontMetrics(header_font).boundingRect(header);
  header_->setGeometry((w - header_box.width()) / 2, 30, header_box.width(), header_box.height());

  text_ = new QLabel(this);
  text_->setObjectName("labelText");
  text_->setTextFormat(Qt::PlainText);
  text_->setText(text);
  text_->setWordWrap(true);
  QFont text_font("Open Sans");
  text_font.setPointSize(8);
  text_->setFont(text_font);
  // The width leaves 40 pixels on each side; the height of 0 sets no limit, as the wrapped text's
  // box grows downwards.
  const QRect text_box = QFontMetrics(text_font).boundingRect(
      QRect(0, 0, w - 80, 0), Qt::AlignLeft | Qt::TextWordWrap, text);
  const int header_bottom = header_->y() + header_->height();
  // Halves the free space above and below the body: with the header ending at 55, buttons at 170
  // and a body 35 high, it starts at 55 + 80 / 2 = 95.
  const int text_top = header_bottom + (button_top - header_bottom - text_box.height()) / 2;
  text_->setGeometry(40, text_top, text_box.width(), text_box.height());
}

void CErrorDialog::contact() {
  OpenWebPage(CModel::Instance()->ContactsPageUrl());
  close();
}

void CErrorDialog::help() {
  OpenWebPage(CModel::Instance()->InstallGuideUrl());
  close();
}

void CErrorDialog::website() {
  OpenWebPage(CModel::Instance()->AccountPageUrl());
  close();
}

// Same effect as cancel(): neither calls accept(), so the dialog's result does not tell them
// apart.
void CErrorDialog::ok() { close(); }

void CErrorDialog::cancel() { close(); }
