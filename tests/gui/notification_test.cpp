/*
 * Builds notification records, shows them in bars and in the banners panel, and checks text,
 * colours, signals and opened addresses on real widgets. Banners travel from an event through the
 * process-wide CModel::Instance() into the panel, which takes them over when UpdateBanners() is
 * called; closing a bar goes back the other way and removes the banner from the model. The single
 * page notification belongs to the panel and never enters the model. Events are sent to the
 * widgets directly, so nothing depends on a real mouse.
 */
#include <tuple>

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include "gui/banners_panel.h"
#include "gui/image_button.h"
#include "gui/model.h"
#include "gui/notification_builders.h"
#include "gui/notification_widget.h"
#include "gui/ui_text.h"
#include "tests/support/gui_shot.h"
#include "tests/gui/widget_pixels.h"
#include "tests/support/url_recorder.h"

namespace corvane::testing {
namespace {

std::shared_ptr<NotificationInfo> Page(int type, const std::string& text) {
  return MakePageNotification(type, text);
}

// A bar shown at the width of the window's list.
struct BarShow {
  explicit BarShow(std::shared_ptr<NotificationInfo> info, int width = 480) {
    // The bar is a child of the window, which deletes it; bar is a plain pointer that must not be
    // deleted and is valid as long as this object.
    bar = new CNotificationWidget(std::move(info), &window);
    bar->setGeometry(0, 0, width, 30);
    window.resize(width, 30);
    window.show();
  }
  QWidget window;
  CNotificationWidget* bar;
};

// Banners in the model's event form: id, severity, text, url.
void SetModelBanners(const std::vector<std::tuple<std::string, int, std::string, std::string>>& list) {
  // The event has no "partial" flag, so it replaces the model's whole set, and an empty list
  // clears it. An id given twice keeps the later entry, as the ids are the keys of one object.
  Json::Value event(Json::objectValue);
  event["banners"] = Json::Value(Json::objectValue);
  for (const auto& [id, severity, text, url] : list) {
    Json::Value banner(Json::objectValue);
    banner["valid"] = "true";
    banner["severity"] = severity;
    banner["text"] = text;
    banner["url"] = url;
    event["banners"][id] = banner;
  }
  CModel::Instance()->SetBanners(event);
}

std::vector<std::string> ModelBannerIds() {
  std::vector<std::string> ids;
  for (const CModel::Banner& banner : CModel::Instance()->GetBanners()) ids.push_back(banner.id);
  return ids;
}

TEST(NotificationBuilders, FillTheRecordOfEachKind) {
  const auto row = MakeDeviceNotification("N1", "D1", 2, "Header", "Text");
  EXPECT_EQ(row->key, "N1|D1");
  EXPECT_EQ(row->node_id, "N1");
  EXPECT_EQ(row->device_id, "D1");
  EXPECT_EQ(row->severity, 2);
  EXPECT_EQ(row->header, "Header");
  EXPECT_EQ(row->text, "Text");
  EXPECT_EQ(row->url, "");
  // The builder leaves type() at kNotificationRecord; the severity is a separate field.
  EXPECT_EQ(row->type(), kNotificationRecord);

  const auto page = MakePageNotification(1, "Wrong password.");
  // A page notification has no id, while a banner keeps the one it needs to be removed from the
  // model later.
  EXPECT_EQ(page->id(), "");
  EXPECT_EQ(page->severity, 1);
  EXPECT_EQ(page->text, "Wrong password.");

  const auto banner = MakeBannerNotification("7", 3, "News", "https://www.corvane.example/n");
  EXPECT_EQ(banner->id(), "7");
  EXPECT_EQ(banner->severity, 3);
  EXPECT_EQ(banner->url, "https://www.corvane.example/n");
  EXPECT_TRUE(banner->node_id.empty());
}

TEST(NotificationWidget, ColoursPerType) {
  struct Case {
    int type;
    const char* background;
    const char* line;
  };
  // Background and bottom line as red, green and blue. The last two rows lie just outside the
  // range on either side and must give the colours of type 0.
  const Case cases[] = {
      {0, "187,221,253", "167,198,227"}, {1, "253,224,123", "227,201,110"},
      {2, "253,123,123", "227,110,110"}, {3, "154,250,204", "131,212,173"},
      {9, "187,221,253", "167,198,227"},  // outside 0-3 paints as 0
      {-1, "187,221,253", "167,198,227"},
  };
  for (const Case& c : cases) {
    BarShow show(Page(c.type, "Message"));
    // Width 0 makes no demand and leaves the width to the surroundings; the height is fixed at 30,
    // the number the panel's size hints below are built on.
    EXPECT_EQ(show.bar->rowSizeHint(), QSize(0, 30));
    EXPECT_EQ(show.bar->kind(), 3);
    const QImage image = Grab(*show.bar);
    EXPECT_EQ(RgbAt(image, 5, 10), c.background) << "type " << c.type;
    // x = 460 lies where the close button appears, from 450 to 479. The button is hidden here, so
    // the bar itself must have painted that area.
    EXPECT_EQ(RgbAt(image, 460, 10), c.background) << "type " << c.type << " right end";
    // Row 29 is the last of 30 and holds the separating line.
    EXPECT_EQ(RgbAt(image, 240, 29), c.line) << "type " << c.type << " bottom line";
    // The label and the close button wear the same colours.
    const QLabel* label = show.bar->MessageLabel();
    EXPECT_EQ(RgbAt(image, label->x() + label->width() - 2, 10), c.background);
    EXPECT_EQ(Rgb(show.bar->CloseButton()->Background()), c.background);
    EXPECT_EQ(Rgb(show.bar->CloseButton()->Line()), c.line);
  }
}

TEST(NotificationWidget, LongTextIsElidedWithTheWholeTextAsToolTip) {
  // One unbroken word of a wide letter, far too long for a bar of 300 pixels in a usual font.
  const std::string long_text(200, 'w');
  BarShow elided(Page(1, long_text), 300);
  const QString shown = elided.bar->MessageLabel()->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LT(shown.size(), 200);
  EXPECT_EQ(elided.bar->MessageLabel()->toolTip().toStdString(), long_text);
  // It fits what is left of the bar beside the close button.
  const QLabel* label = elided.bar->MessageLabel();
  // From the 300 pixels come off 30 for the close button, the label's own offset and a margin of
  // 10.
  EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), 300 - 30 - label->x() - 10);

  BarShow fits(Page(1, "Wrong password."), 300);
  EXPECT_EQ(fits.bar->MessageLabel()->text(), "Wrong password.");
  // A tool tip would only repeat text that can be read in full, so there is none.
  EXPECT_TRUE(fits.bar->MessageLabel()->toolTip().isEmpty());

  // Widening the bar shows the whole text again.
  elided.bar->resize(3000, 30);
  EXPECT_EQ(elided.bar->MessageLabel()->text().toStdString(), long_text);
  EXPECT_TRUE(elided.bar->MessageLabel()->toolTip().isEmpty());
}

TEST(NotificationWidget, CloseButtonShowsWhileTheMouseIsOverTheBar) {
  BarShow show(Page(0, "Message"));
  QSignalSpy closed(show.bar, &CNotificationWidget::closed);
  EXPECT_FALSE(show.bar->CloseButton()->isVisible());
  // Sent by hand, as a test without a real pointer gets no enter event from the system.
  // sendEvent() returns after the bar has handled it, so the button can be checked at once.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), show.bar->mapToGlobal(QPointF(5, 5)));
  QApplication::sendEvent(show.bar, &enter);
  ASSERT_TRUE(show.bar->CloseButton()->isVisible());
  EXPECT_EQ(show.bar->CloseButton()->size(), QSize(30, 30));
  // Qt's right() is left plus width minus 1: a button of 30 pixels from x = 450 in a bar 480 wide
  // ends at 479.
  EXPECT_EQ(show.bar->CloseButton()->geometry().right(), 479);
  QTest::mouseClick(show.bar->CloseButton(), Qt::LeftButton);
  // The bar only reports the click. It does not close itself, which is why it can still be used
  // below; removing it is up to the owner.
  EXPECT_EQ(closed.count(), 1);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(show.bar, &leave);
  EXPECT_FALSE(show.bar->CloseButton()->isVisible());
}

TEST(NotificationWidget, CatalogueLinkIsActivatedNotOpened) {
  UrlRecorder recorder;
  // The catalogue's proxy text carries the link to the proxy page; only the
  // catalogue's own texts are shown as markup.
  BarShow show(Page(1, UiTextUtf8(IDS_LOGIN_REASON_NO_NODE)));
  QSignalSpy activated(show.bar, &CNotificationWidget::activated);
  QLabel* label = show.bar->MessageLabel();
  EXPECT_EQ(label->textFormat(), Qt::RichText);
  EXPECT_TRUE(label->toolTip().isEmpty());
  // The link's position depends on the font, so it is measured: the width of the text in front of
  // it, and then 10 pixels into the link.
  const int before_link = label->fontMetrics().horizontalAdvance("Login error. Please check the ");
  const QPoint on_link(before_link + 10, label->height() / 2);
  QTest::mouseMove(label, on_link);
  QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, on_link);
  ASSERT_EQ(activated.count(), 1);
  // The link target is a name inside the program and not an address. It goes to the owner through
  // the signal, and the recorder must have seen no opened URL.
  EXPECT_EQ(activated.at(0).at(0).toString(), "proxy_settings");
  EXPECT_TRUE(recorder.Urls().isEmpty());
}

TEST(NotificationWidget, LeftPressOpensOnlyWebAddresses) {
  UrlRecorder recorder;
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://www.corvane.example/news", true},
      {"http://www.corvane.example/offer", true},
      {"www.corvane.example/bare", true},  // a host name reads as http
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"mailto:someone@corvane.example", false},
  };
  for (const Case& c : cases) {
    // The recorder lives across the cases, so an address opened in the case before would be
    // counted again.
    recorder.Clear();
    BarShow show(MakeBannerNotification("1", 0, "Banner", c.url));
    // The hand appears as soon as the record has an address, also for those that a click then
    // refuses to open.
    EXPECT_EQ(show.bar->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(show.bar, Qt::RightButton, Qt::NoModifier, QPoint(400, 10));
    EXPECT_TRUE(recorder.Urls().isEmpty()) << "right button, " << c.url;
    // x = 400 is left of the close button's area, so the press lands on the bar. For a refused
    // scheme such as file: or mailto: nothing may reach the recorder.
    QTest::mouseClick(show.bar, Qt::LeftButton, Qt::NoModifier, QPoint(400, 10));
    EXPECT_EQ(recorder.Urls().size(), c.opened ? 1 : 0) << c.url;
  }
  BarShow plain(Page(0, "No address"));
  EXPECT_NE(plain.bar->cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseClick(plain.bar, Qt::LeftButton, Qt::NoModifier, QPoint(400, 10));
  EXPECT_TRUE(recorder.Urls().isEmpty());
}

// The banners live in a model shared by the whole process, so they are cleared before and after
// each test; otherwise one test's banners would show up in the next. The window owns the panel and
// deletes it.
class BannersPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetModelBanners({});
    window.resize(480, 300);
    panel = new CBannersPanel(&window);
    window.show();
  }
  void TearDown() override { SetModelBanners({}); }

  // Reads the bars from top to bottom as the layout holds them. An item that is not a notification
  // bar, such as a spacer, appears as "?" and fails the comparison instead of being skipped.
  std::vector<std::string> Order() const {
    std::vector<std::string> texts;
    auto* layout = panel->layout();
    for (int i = 0; i < layout->count(); ++i) {
      auto* bar = qobject_cast<CNotificationWidget*>(layout->itemAt(i)->widget());
      texts.push_back(bar != nullptr ? bar->Info()->text : "?");
    }
    return texts;
  }

  QWidget window;
  CBannersPanel* panel = nullptr;
};

TEST_F(BannersPanelTest, BannersInIdOrderWithTheNotificationBelow) {
  EXPECT_EQ(panel->sizeHint(), QSize(100, 0));
  QSignalSpy changed(panel, &CBannersPanel::banners_changed);
  // Banner 2 is given before banner 1, so the order checked below comes from the ids.
  SetModelBanners({{"2", 1, "second", ""}, {"1", 0, "first", "https://www.corvane.example/1"}});
  panel->UpdateBanners();
  EXPECT_EQ(changed.count(), 1);
  panel->ShowNotification(Page(1, "page"));
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "second", "page"}));
  // Three bars of 30 pixels each; an empty panel asked for a height of 0 above.
  EXPECT_EQ(panel->sizeHint(), QSize(100, 90));

  // A rebuild keeps the notification at the bottom.
  SetModelBanners({{"3", 7, "third", ""}, {"1", 0, "first", ""}});
  panel->UpdateBanners();
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "third", "page"}));

  // A second notification replaces the first; each call signals once.
  changed.clear();
  panel->ShowNotification(Page(0, "page 2"));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "third", "page 2"}));
  // Two banners and one notification. No event loop has run since the rebuild, so the replaced
  // bars must have been taken away at once and not left for later.
  EXPECT_EQ(panel->findChildren<CNotificationWidget*>().size(), 3);

  changed.clear();
  // The argument decides whether banners_changed is emitted. false closes silently, which suits a
  // caller that updates the layout itself.
  panel->CloseNotification(false);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(Order(), (std::vector<std::string>{"first", "third"}));
  panel->CloseNotification(true);  // nothing left to close: nothing said
  EXPECT_EQ(changed.count(), 0);
  panel->ShowNotification(Page(0, "page 3"));
  changed.clear();
  panel->CloseNotification(true);
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(BannersPanelTest, BannerColourBySeverityAndPlainText) {
  SetModelBanners({{"1", 0, "warn", ""},
                   {"2", 1, "inform", ""},
                   {"3", 7, "<b>bold?</b> <a href=\"proxy_settings\">x</a>", ""}});
  panel->UpdateBanners();
  const QList<CNotificationWidget*>& bars = panel->Banners();
  ASSERT_EQ(bars.size(), 3);
  // Banner severities do not match the colour types of the bar test: there 0 was blue and 1
  // yellow, here 0 is yellow and 1 is blue. The panel translates them, and 7 comes out as green.
  EXPECT_EQ(Rgb(bars[0]->Background()), "253,224,123") << "severity 0 yellow";
  EXPECT_EQ(Rgb(bars[1]->Background()), "187,221,253") << "severity 1 blue";
  EXPECT_EQ(Rgb(bars[2]->Background()), "154,250,204") << "severity 7 green";
  // The server's text is shown as it came, markup and all.
  EXPECT_EQ(bars[2]->MessageLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(bars[2]->MessageLabel()->text().toStdString(),
            "<b>bold?</b> <a href=\"proxy_settings\">x</a>");
}

TEST_F(BannersPanelTest, ClosingABannerRemovesItFromTheModel) {
  SetModelBanners({{"1", 0, "first", ""}, {"2", 1, "second", ""}});
  panel->UpdateBanners();
  panel->ShowNotification(Page(1, "page"));
  // Created after the setup, so that the two signals from filling the panel are not counted.
  QSignalSpy changed(panel, &CBannersPanel::banners_changed);

  // Emits the bar's signal directly, which takes the same path as a click on its close button. The
  // banner has to leave the model too, or the next UpdateBanners() would bring it back.
  emit panel->Banners()[0]->closed();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(ModelBannerIds(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Order(), (std::vector<std::string>{"second", "page"}));
  // One banner and the notification remain, 2 times 30 pixels.
  EXPECT_EQ(panel->sizeHint(), QSize(100, 60));

  // The page notification's close touches no banner.
  emit panel->Notification()->closed();
  EXPECT_EQ(panel->Notification(), nullptr);
  EXPECT_EQ(ModelBannerIds(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Order(), (std::vector<std::string>{"second"}));
  // Closed bars go once control is back in the event loop.
  EXPECT_TRUE(QTest::qWaitFor(
      [this] { return panel->findChildren<CNotificationWidget*>().size() == 1; }, 20000));

  // A call from no signal does nothing.
  panel->on_close_banner();
  EXPECT_EQ(Order(), (std::vector<std::string>{"second"}));
}

TEST_F(BannersPanelTest, ShotOfBannersAndNotification) {
  SetModelBanners({{"1", 0, "Your subscription ends in 3 days.", "https://www.corvane.example/"},
                   {"2", 1, "A new version is available.", ""},
                   {"3", 5, "Maintenance finished.", ""}});
  panel->UpdateBanners();
  panel->ShowNotification(Page(2, "Login error. A very long notification text that does not fit "
                                  "into the bar and so ends with an ellipsis at its right end"));
  // Four bars of 30 pixels give a height of 120, so the picture has no empty strip below them.
  panel->resize(480, panel->sizeHint().height());
  // Bars added to a shown panel show once the event loop has run.
  QCoreApplication::processEvents();
  EXPECT_TRUE(GrabShot(*panel, "window", "banners_panel"));
}

}  // namespace
}  // namespace corvane::testing
