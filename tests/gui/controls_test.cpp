/*
 * Renders the custom Qt widgets into images and compares single pixels, written as "r,g,b", with
 * the colours expected for each state; signals, geometry and child objects are checked directly.
 * Widgets sit on a white Stage window, which must be shown before it is grabbed. Labels and edits
 * are driven by events sent straight to them, while buttons have their state flags set without
 * events. A QApplication has to exist before a Stage is built.
 */
#include <QApplication>
#include <QCursor>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolTip>
#include <gtest/gtest.h>

#include "gui/custom_line_edit.h"
#include "gui/custom_push_button.h"
#include "gui/gradient_push_button.h"
#include "gui/hoverable_label.h"
#include "gui/image_button.h"
#include "gui/throbber.h"
#include "tests/gui/widget_pixels.h"

namespace corvane::testing {
namespace {

// sendEvent delivers before it returns, so the widget's state has already changed when the caller
// grabs it. The real cursor stays where it is.
void Enter(QWidget& widget) {
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), widget.mapToGlobal(QPointF(1, 1)));
  QApplication::sendEvent(&widget, &enter);
}

void Leave(QWidget& widget) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&widget, &leave);
}

// Press or release the left button with the cursor at `global`.
void MouseAt(QWidget& widget, QEvent::Type type, const QPoint& global) {
  // Moves the real cursor as well as filling in the event's position, so the result is the same
  // whichever of the two a widget consults.
  QCursor::setPos(global);
  const QPointF local = widget.mapFromGlobal(QPointF(global));
  // In Qt the first button argument is the one that caused the event, the second the set still
  // held afterwards. That is why a release names the left button but holds none.
  QMouseEvent event(type, local, local, QPointF(global), Qt::LeftButton,
                    type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

// A top-level parent whose background is known, holding the widget under test.
struct Stage {
  Stage() {
    // A style sheet without a selector also applies to the child widgets, so their background is
    // white too and text can be told from it.
    window.setStyleSheet("background: white;");
    window.resize(300, 120);
  }
  // Deletes the children that were made with new. Widgets on the stack must be declared after the
  // Stage, so that they are destroyed first and have left the window by then.
  QWidget window;
};

// --- Hoverable labels ---------------------------------------------------------

struct LabelShow : Stage {
  LabelShow() {
    label = new CLinkHoverableLabel(&window);
    QFont big = label->font();
    // Large bold strokes contain pixels of the pure text colour; small text would be mostly
    // blended edges.
    big.setPixelSize(40);
    big.setBold(true);
    label->setFont(big);
    label->setText("IHM");
    label->setGeometry(10, 10, 200, 60);
    window.show();
  }
  std::string Ink() {
    QImage image = Grab(*label);
    // The qualification is needed because this member function has the same name and hides the one
    // in the namespace.
    return Rgb(testing::Ink(image, image.rect(), QColor(255, 255, 255)));
  }
  CLinkHoverableLabel* label;
};

// Walks through the states on one label to fix their precedence: disabled before pressed, pressed
// before hover, hover before normal.
TEST(HoverableLabel, DrawsItsTextInTheColourOfItsState) {
  LabelShow show;
  EXPECT_EQ(show.Ink(), "119,119,119") << "normal";
  Enter(*show.label);
  EXPECT_EQ(show.Ink(), "101,101,101") << "hover";
  MouseAt(*show.label, QEvent::MouseButtonPress, show.label->mapToGlobal(QPoint(20, 20)));
  EXPECT_EQ(show.Ink(), "53,53,53") << "pressed wins over hover";
  MouseAt(*show.label, QEvent::MouseButtonRelease, show.label->mapToGlobal(QPoint(20, 20)));
  EXPECT_EQ(show.Ink(), "101,101,101") << "released, still under the mouse";
  Leave(*show.label);
  EXPECT_EQ(show.Ink(), "119,119,119");

  // Disabled keeps its colour under the mouse and while pressed.
  Enter(*show.label);
  // The label is hovered and pressed when it gets disabled, so the disabled colour has to win
  // against both at once.
  MouseAt(*show.label, QEvent::MouseButtonPress, show.label->mapToGlobal(QPoint(20, 20)));
  show.label->setEnabled(false);
  EXPECT_EQ(show.Ink(), "172,172,172");
}

TEST(HoverableLabel, FamilyColours) {
  Stage stage;
  CBlueHoverableLabel blue(&stage.window);
  CHoverableLabel plain(&stage.window);
  // The casts give the list a single element type; without them the loop could not deduce one from
  // two different classes.
  for (QLabel* label : {static_cast<QLabel*>(&blue), static_cast<QLabel*>(&plain)}) {
    QFont big = label->font();
    big.setPixelSize(40);
    big.setBold(true);
    label->setFont(big);
    label->setText("IHM");
    label->resize(200, 60);
  }
  stage.window.show();
  QImage image = Grab(blue);
  EXPECT_EQ(Rgb(Ink(image, image.rect(), Qt::white)), "17,138,251");
  image = Grab(plain);
  EXPECT_EQ(Rgb(Ink(image, image.rect(), Qt::white)), "0,0,0");
}

TEST(HoverableLabel, ClicksOnlyWhenReleasedInside) {
  LabelShow show;
  QSignalSpy clicked(show.label, &CHoverableLabel::clicked);
  QSignalSpy hover(show.label, &CHoverableLabel::hover);
  const QPoint inside = show.label->mapToGlobal(QPoint(20, 20));
  // The label is 200 by 60, so the local point (250, 90) lies beyond its right and its bottom
  // edge.
  const QPoint outside = show.label->mapToGlobal(QPoint(250, 90));

  MouseAt(*show.label, QEvent::MouseButtonPress, inside);
  MouseAt(*show.label, QEvent::MouseButtonRelease, inside);
  EXPECT_EQ(clicked.count(), 1);

  // Press, drag out, release outside: no click, and the pressed colour ends.
  MouseAt(*show.label, QEvent::MouseButtonPress, inside);
  EXPECT_EQ(show.Ink(), "53,53,53");
  MouseAt(*show.label, QEvent::MouseButtonRelease, outside);
  EXPECT_EQ(clicked.count(), 1);
  EXPECT_EQ(show.Ink(), "119,119,119");

  Enter(*show.label);
  Leave(*show.label);
  // The spy has been listening from the start, so a count of 2 also shows that the presses and
  // releases above sent no hover signal.
  ASSERT_EQ(hover.count(), 2);
  EXPECT_TRUE(hover.at(0).at(0).toBool());
  EXPECT_FALSE(hover.at(1).at(0).toBool());
}

TEST(HoverableLabel, WithoutTextPaintsItsImage) {
  Stage stage;
  CHoverableLabel label(&stage.window);
  QPixmap red(8, 8);
  red.fill(QColor(200, 0, 0));
  label.setPixmap(red);
  // The label is exactly as large as its image, so the pixel at (4, 4) belongs to the image
  // however it is aligned.
  label.setFixedSize(8, 8);
  stage.window.show();
  EXPECT_EQ(RgbAt(Grab(label), 4, 4), "200,0,0");
}

// --- Line edit ----------------------------------------------------------------

struct EditShow : Stage {
  EditShow() {
    edit = new CCustomLineEdit(&window);
    other = new QLineEdit(&window);
    // The 90 pixels on the left leave room for the error mark, which is placed outside the edit.
    edit->setGeometry(90, 40, 150, 23);
    other->setGeometry(90, 80, 150, 23);
    window.show();
    window.activateWindow();
    // A widget has keyboard focus only while its window is active, so the focus tests depend on
    // this wait. It is an EXPECT because the fatal ASSERT forms cannot be used in a constructor.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  // Samples the leftmost column at half height, a point on the frame away from the corners.
  std::string Frame() { return RgbAt(Grab(*edit), 0, edit->height() / 2); }
  CCustomLineEdit* edit;
  QLineEdit* other;
};

TEST(CustomLineEdit, FrameShowsFocusAndError) {
  EditShow show;
  // The focus is put on the other field first, so that the edit is seen without it.
  show.other->setFocus();
  EXPECT_EQ(show.Frame(), "172,172,172");
  EXPECT_EQ(RgbAt(Grab(*show.edit), 20, 1), "221,221,221") << "inner top line";
  show.edit->setFocus();
  ASSERT_TRUE(show.edit->hasFocus());
  EXPECT_EQ(show.Frame(), "17,138,251");
  // With false the error colours the frame but shows no mark.
  show.edit->ShowError(false);
  EXPECT_EQ(show.Frame(), "253,123,123") << "error wins over focus";
  EXPECT_FALSE(show.edit->ErrorMark()->isVisible());
  show.edit->ClearError();
  EXPECT_EQ(show.Frame(), "17,138,251");
}

TEST(CustomLineEdit, ErrorMarkSitsLeftOfTheEditUntilAKeyIsTyped) {
  EditShow show;
  show.other->setFocus();
  show.edit->ShowError(true);
  EXPECT_TRUE(show.edit->hasFocus()) << "an error takes the focus";
  QLabel* mark = show.edit->ErrorMark();
  ASSERT_TRUE(mark->isVisible());
  EXPECT_EQ(mark->parentWidget(), &show.window);
  ASSERT_FALSE(mark->pixmap().isNull());
  EXPECT_EQ(mark->size(), mark->pixmap().size());
  // The mark ends 10 pixels left of the edit and is centred on its height of 23. A mark of 16 by
  // 16, for example, would sit at x = 90 - 16 - 10 = 64 and y = 40 + 7 / 2 = 43.
  EXPECT_EQ(mark->x(), 90 - mark->width() - 10);
  EXPECT_EQ(mark->y(), 40 + (23 - mark->height()) / 2);
  // The mark is a child of the window, not of the edit, so Qt does not move it along; the edit has
  // to place it again.
  show.edit->move(100, 50);
  EXPECT_EQ(mark->x(), 100 - mark->width() - 10);

  // The key has to do two things: end the error and still arrive in the field as text.
  QTest::keyClick(show.edit, Qt::Key_X);
  EXPECT_FALSE(show.edit->HasError());
  EXPECT_FALSE(mark->isVisible());
  EXPECT_EQ(show.edit->text(), "x");

  // An edit deleted on its own takes its mark with it.
  show.edit->ShowError(true);
  // The edit leaves its parent when it is deleted, so the window does not delete it again. Both
  // `show.edit` and `mark` dangle from here on.
  delete show.edit;
  EXPECT_TRUE(show.window.findChildren<QLabel*>().isEmpty());
}

TEST(CustomLineEdit, EscapeEmitsCanceledAndStillReachesTheLineEdit) {
  EditShow show;
  QSignalSpy canceled(show.edit, &CCustomLineEdit::editingCanceled);
  // The event is built by hand instead of with QTest::keyClick, so that its accepted flag can be
  // read after delivery.
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(show.edit, &escape);
  EXPECT_EQ(canceled.count(), 1);
  // QLineEdit leaves Escape to its parents (it ignores it), as it does
  // without this subclass.
  EXPECT_FALSE(escape.isAccepted());
}

// The state of Caps Lock is inferred from the typed text and Shift: upper case without Shift or
// lower case with Shift means it is on. Digits and keys without text say nothing and take the tip
// away.
TEST(CustomLineEdit, CapsLockTipInPasswordFields) {
  EditShow show;
  show.edit->setEchoMode(QLineEdit::Password);
  show.edit->setFocus();
  const QString tip = "Caps Lock is On";
  struct Case {
    Qt::Key key;
    const char* text;
    Qt::KeyboardModifiers modifiers;
    bool tip;
  };
  const Case cases[] = {
      {Qt::Key_A, "a", Qt::NoModifier, false},     // plain typing
      {Qt::Key_A, "A", Qt::NoModifier, true},      // upper case, no Shift: Caps Lock
      {Qt::Key_1, "1", Qt::NoModifier, false},     // a digit hides it
      {Qt::Key_B, "B", Qt::ShiftModifier, false},  // Shift for upper case
      {Qt::Key_B, "b", Qt::ShiftModifier, true},   // Shift giving lower case: Caps Lock
      {Qt::Key_Left, "", Qt::NoModifier, false},   // no text hides it
  };
  // QToolTip hides after a delay, so this runs the event loop until the tip has gone, for at most
  // 5 seconds.
  auto hidden = [] { return QTest::qWaitFor([] { return !QToolTip::isVisible(); }, 5000); };
  for (const Case& c : cases) {
    // Start from the opposite: hidden before a tip is due, shown before it
    // must go. A tip shown stays for seconds; hiding takes a moment.
    if (c.tip) {
      QToolTip::hideText();
      ASSERT_TRUE(hidden());
    } else {
      QToolTip::showText(QPoint(0, 0), "earlier tip", show.edit);
      ASSERT_TRUE(QToolTip::isVisible());
    }
    QKeyEvent key(QEvent::KeyPress, c.key, c.modifiers, c.text);
    QApplication::sendEvent(show.edit, &key);
    if (c.tip) {
      EXPECT_TRUE(QToolTip::isVisible()) << c.text << " modifiers " << c.modifiers;
      EXPECT_EQ(QToolTip::text(), tip);
    } else {
      EXPECT_TRUE(hidden()) << c.text << " modifiers " << c.modifiers;
    }
  }

  // A plain field never warns.
  QToolTip::hideText();
  ASSERT_TRUE(hidden());
  show.edit->setEchoMode(QLineEdit::Normal);
  // The same key that brings up the tip in the password field, so the echo mode is the only
  // difference.
  QKeyEvent upper(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "A");
  QApplication::sendEvent(show.edit, &upper);
  EXPECT_FALSE(QToolTip::isVisible());
}

// --- Throbber -----------------------------------------------------------------

TEST(Throbber, CyclesFourFramesEvery200Ms) {
  Stage stage;
  CThrobber throbber(&stage.window);
  // The throbber does not hand out its timer, but as a child object it can be found by type.
  auto* timer = throbber.findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive()) << "runs while hidden too";
  EXPECT_EQ(timer->interval(), 200);
  EXPECT_EQ(throbber.size(), QSize(21, 21));

  // Frames differ from each other and come back after four ticks.
  timer->blockSignals(true);
  std::vector<QImage> frames;
  std::vector<int> order;
  // Index and image are recorded before each tick, so five rounds give the indices 0, 1, 2, 3 and
  // 0 again, with frame 4 equal to frame 0. The timer's signals are blocked so that no tick of its
  // own slips in.
  for (int i = 0; i < 5; ++i) {
    order.push_back(throbber.FrameIndex());
    frames.push_back(throbber.pixmap().toImage());
    throbber.timer_tick();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 0}));
  EXPECT_NE(frames[0], frames[1]);
  EXPECT_NE(frames[1], frames[2]);
  EXPECT_EQ(frames[0], frames[4]);
  EXPECT_EQ(throbber.size(), QSize(21, 21));

  // And the timer moves it on by itself.
  timer->blockSignals(false);
  // Five manual ticks have left the index at 1. The generous time limit allows for a slow machine;
  // one interval of 200 ms is normally enough.
  const int start = throbber.FrameIndex();
  EXPECT_TRUE(QTest::qWaitFor([&] { return throbber.FrameIndex() != start; }, 20000));
}

// --- Push buttons -------------------------------------------------------------

enum class State { kNormal, kHover, kPressed, kDisabled, kDisabledPressedHover };

// Sets the flags a button consults while painting, without mouse events. Enabled comes first
// because Qt releases a pressed button when it is disabled; the other way round, the combined
// state would lose its pressed flag.
void Apply(QPushButton& button, State state) {
  button.setEnabled(state != State::kDisabled && state != State::kDisabledPressedHover);
  button.setDown(state == State::kPressed || state == State::kDisabledPressedHover);
  button.setAttribute(Qt::WA_UnderMouse,
                      state == State::kHover || state == State::kDisabledPressedHover);
}

struct FlatCase {
  const char* name;
  State state;
  const char* background;
  const char* border;
  const char* text;
};

// Checks one state of a flat button at fixed points. At 120 by 40 the last column is 119 and the
// last row 39, and (3, 3) is just inside the border.
template <class Button>
void CheckFlat(const FlatCase& c) {
  Stage stage;
  Button button(&stage.window);
  button.textPixelSize = 28;
  button.setText("IHM");
  button.setGeometry(10, 10, 120, 40);
  stage.window.show();
  Apply(button, c.state);
  const QImage image = Grab(button);
  EXPECT_EQ(RgbAt(image, 3, 3), c.background) << c.name;
  EXPECT_EQ(RgbAt(image, 0, 20), c.border) << c.name << " left edge";
  EXPECT_EQ(RgbAt(image, 119, 20), c.border) << c.name << " right edge";
  EXPECT_EQ(RgbAt(image, 60, 39), c.border) << c.name << " bottom edge";
  // The rectangle is shrunk by 2 pixels on each side so the border is not taken for text. The
  // background to compare with is read from the image, as it differs by state.
  EXPECT_EQ(Rgb(Ink(image, image.rect().adjusted(2, 2, -2, -2), QColor(image.pixel(3, 3)))),
            c.text)
      << c.name << " text";
}

// Pressed and disabled use one colour for border and background, so the frame disappears in them.
// The last case sets all flags together and must look like plain disabled.
TEST(CustomPushButton, BlueColoursPerState) {
  const FlatCase cases[] = {
      {"normal", State::kNormal, "17,138,251", "3,104,198", "255,255,255"},
      {"hover", State::kHover, "15,123,225", "3,104,198", "255,255,255"},
      {"pressed", State::kPressed, "3,104,198", "3,104,198", "255,255,255"},
      {"disabled", State::kDisabled, "128,190,250", "128,190,250", "220,220,220"},
      {"disabled, pressed, hovered", State::kDisabledPressedHover, "128,190,250", "128,190,250",
       "220,220,220"},
  };
  for (const FlatCase& c : cases) CheckFlat<CBluePushButton>(c);
}

TEST(CustomPushButton, GreyColoursPerState) {
  const FlatCase cases[] = {
      {"normal", State::kNormal, "220,220,220", "172,172,172", "53,53,53"},
      {"hover", State::kHover, "197,197,197", "172,172,172", "53,53,53"},
      {"pressed", State::kPressed, "172,172,172", "172,172,172", "53,53,53"},
      {"disabled", State::kDisabled, "220,220,220", "172,172,172", "172,172,172"},
  };
  for (const FlatCase& c : cases) CheckFlat<CGreyPushButton>(c);
}

// The colours are greys, so one number stands for all three channels.
struct GradientCase {
  const char* name;
  State state;
  int top;
  int bottom;
  int text;
};

// At a height of 41, rows 0 and 40 are border, rows 1 and 39 the ends of the gradient, and row 20
// is the middle. The border is sampled there, and so is the background that text is told from.
template <class Button>
void CheckGradient(const GradientCase& c) {
  Stage stage;
  Button button(&stage.window);
  button.textPixelSize = 28;
  button.setText("IHM");
  button.setGeometry(10, 10, 120, 41);
  stage.window.show();
  Apply(button, c.state);
  const QImage image = Grab(button);
  // Inside the border the first and last rows are a step from the ends.
  EXPECT_NEAR(qRed(image.pixel(3, 1)), c.top, 8) << c.name;
  // The tolerance of 8 absorbs the step from the true end of the gradient and still separates the
  // states: normal and hover differ by 21 at the top, 255 against 234.
  EXPECT_NEAR(qRed(image.pixel(3, 39)), c.bottom, 8) << c.name;
  EXPECT_EQ(RgbAt(image, 0, 20), "172,172,172") << c.name << " border";
  const QColor ink = Ink(image, image.rect().adjusted(2, 2, -2, -2), QColor(image.pixel(3, 20)));
  EXPECT_EQ(Rgb(ink), Rgb(QColor(c.text, c.text, c.text))) << c.name << " text";
}

// Pressing turns the gradient upside down, from 255 to 230 into 230 to 255. Disabled has equal
// ends, which makes it flat.
TEST(GradientPushButton, ColoursPerState) {
  const GradientCase cases[] = {
      {"normal", State::kNormal, 255, 230, 53},
      {"hover", State::kHover, 234, 230, 53},
      {"pressed", State::kPressed, 230, 255, 53},
      {"disabled is flat", State::kDisabled, 245, 245, 128},
  };
  for (const GradientCase& c : cases) CheckGradient<CGradientPushButton>(c);
}

TEST(GradientPushButton, DarkColoursPerState) {
  const GradientCase cases[] = {
      {"normal", State::kNormal, 226, 207, 53},
      {"hover", State::kHover, 221, 197, 0},
      {"pressed", State::kPressed, 207, 226, 53},
      {"disabled is flat", State::kDisabled, 221, 221, 128},
  };
  // Hover is the one dark state that also changes the text, from 53 to 0.
  for (const GradientCase& c : cases) CheckGradient<CGradientPushButtonDark>(c);
}

// --- Image button -------------------------------------------------------------

TEST(ImageButton, ShowsTheActiveImageWhileDownOrHovered) {
  Stage stage;
  QPixmap normal(10, 10);
  normal.fill(QColor(200, 0, 0));
  QPixmap active(10, 10);
  active.fill(QColor(0, 200, 0));
  CImageButton button(&stage.window, QColor(187, 221, 253), QColor(167, 198, 227), normal,
                      active);
  button.setGeometry(10, 10, 30, 30);
  stage.window.show();

  // The image is 10 by 10 in a button of 30 by 30: (5, 5) falls on it, (20, 15) beside it on the
  // background, and row 29 is the bottom line.
  QImage image = Grab(button);
  EXPECT_EQ(RgbAt(image, 5, 5), "200,0,0");
  EXPECT_EQ(RgbAt(image, 20, 15), "187,221,253") << "background";
  EXPECT_EQ(RgbAt(image, 20, 29), "167,198,227") << "bottom line";

  button.setDown(true);
  EXPECT_EQ(RgbAt(Grab(button), 5, 5), "0,200,0");
  button.setDown(false);
  button.setAttribute(Qt::WA_UnderMouse, true);
  EXPECT_EQ(RgbAt(Grab(button), 5, 5), "0,200,0");
  // With both flags cleared the normal image must come back, so the active one is not kept after a
  // press or hover.
  button.setAttribute(Qt::WA_UnderMouse, false);
  EXPECT_EQ(RgbAt(Grab(button), 5, 5), "200,0,0");

  // Appearance can be set after construction, as the window does.
  CImageButton later(&stage.window);
  // The two images are passed in swapped order, so green at rest proves that this call's arguments
  // are in use.
  later.SetAppearance(QColor(221, 221, 221), QColor(221, 221, 221), active, normal);
  later.setGeometry(50, 10, 30, 30);
  // A child added to a window that is already visible stays hidden until it is shown itself.
  later.show();
  image = Grab(later);
  EXPECT_EQ(RgbAt(image, 5, 5), "0,200,0");
  EXPECT_EQ(RgbAt(image, 20, 15), "221,221,221");
}

}  // namespace
}  // namespace corvane::testing
