// The bars the GUI builds from what the server and the service send: a JSON
// object read as the "banner" event's "x_banners" (its "banners" and
// "partial"), its "page" {"type", "text"} as the page notification and its
// "row" {"nid", "devid", "header", "text"} as a row error, drawn on Qt's
// offscreen platform at a width the input picks. The banner panel holds one
// bar per banner of the model, in id order, with the banner's id, text,
// address and the bar type of its severity, its text as plain text, then
// the page notification; each bar's text is whole or elided with the whole
// text as tool tip; a banner closed by its button leaves the model.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTextDocument>

#include "core/json_text.h"
#include "gui/banners_panel.h"
#include "gui/model.h"
#include "gui/notification_builders.h"
#include "gui/notification_widget.h"
#include "gui/text_conversion.h"
#include "tests/fuzz/support/fault.h"
#include "tests/support/temp_root.h"

namespace {

using corvane::Core::JsonText;
using corvane::fuzz::Fault;

CBannersPanel* panel = nullptr;

const Json::Value& Member(const Json::Value& value, const char* key) {
  return value.isObject() ? value[key] : Json::Value::nullSingleton();
}

// Shown at `width`: the text is whole, or elided with the whole as tool tip
// (a plain text that looks like markup is escaped there, so that it shows as
// it reads).
void CheckDrawn(CNotificationWidget& bar, int width, bool plain) {
  bar.show();
  bar.resize(width, 30);
  const QString full = ToQString(bar.Info()->text);
  const QString tip = Qt::mightBeRichText(full) ? Qt::convertFromPlainText(full) : full;
  const QLabel& label = *bar.MessageLabel();
  if (label.toolTip().isEmpty() ? label.text() != full
                                : plain && (label.toolTip() != tip || label.text() == full))
    Fault("a text neither whole nor elided", bar.Info()->text);
  const int type = bar.Info()->severity;
  if (type >= 0 && type <= 3 && !bar.Background().isValid())
    Fault("a bar without colour", bar.Info()->text);
}

int BarType(int severity) { return severity == 0 ? 1 : severity == 1 ? 0 : 3; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static auto* root = new corvane::testing::TempRoot();
  ::setenv("HOME", root->Path().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", root->Path().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  static int argc = 1;
  static char name[] = "fuzz_gui_notifications";
  static char* argv[] = {name, nullptr};
  new QApplication(argc, argv);
  auto* window = new QWidget();
  window->resize(480, 300);
  panel = new CBannersPanel(window);
  window->show();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::Value input;
  if (!corvane::Core::ParseJson(std::string(reinterpret_cast<const char*>(data), size), input))
    return 0;
  const int width = 40 + static_cast<int>(size % 600);
  const auto model = CModel::Instance();
  model->SetBanners(input);
  panel->UpdateBanners();
  const Json::Value& page = Member(input, "page");
  if (page.isObject())
    panel->ShowNotification(MakePageNotification(
        static_cast<int>(corvane::Core::JsonInt(page["type"], 0, 0, 3)), JsonText(page["text"])));

  const auto banners = model->GetBanners();
  if (static_cast<size_t>(panel->Banners().size()) != banners.size())
    Fault("not one bar per banner", input);
  for (size_t i = 0; i < banners.size(); ++i) {
    CNotificationWidget& bar = *panel->Banners()[static_cast<qsizetype>(i)];
    const NotificationInfo& info = *bar.Info();
    if (info.key != banners[i].id || info.text != banners[i].text || info.url != banners[i].url ||
        info.severity != BarType(banners[i].severity))
      Fault("a bar that is not its banner", banners[i].id);
    if (bar.MessageLabel()->textFormat() != Qt::PlainText)
      Fault("a server's banner read as markup", banners[i].text);
    CheckDrawn(bar, width, true);
  }
  const int bars = static_cast<int>(banners.size()) + (panel->Notification() ? 1 : 0);
  if (panel->sizeHint().height() != 30 * bars) Fault("a panel of another height", input);
  if (panel->Notification()) CheckDrawn(*panel->Notification(), width, false);

  const Json::Value& row = Member(input, "row");
  if (row.isObject()) {
    const std::string nid = JsonText(row["nid"]), devid = JsonText(row["devid"]);
    const auto error =
        MakeDeviceNotification(nid, devid, 2, JsonText(row["header"]), JsonText(row["text"]));
    if (error->key != RowKey(nid, devid) || error->node_id != nid || error->device_id != devid)
      Fault("a row error of another row", error->key);
    CNotificationWidget bar(error, panel);
    CheckDrawn(bar, width, false);
  }

  // The first banner closed by its button is gone from the model too (the
  // panel tells a banner from the page notification by its id: one the
  // server left empty stays).
  if (!panel->Banners().isEmpty() && !panel->Banners().first()->Info()->key.empty()) {
    CNotificationWidget* first = panel->Banners().first();
    const std::string id = first->Info()->key;
    first->buttonCloseClicked();
    for (const auto& banner : model->GetBanners())
      if (banner.id == id) Fault("a closed banner stayed", id);
  }
  panel->CloseNotification(false);
  model->SetBanners(Json::Value(Json::objectValue));
  panel->UpdateBanners();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return 0;
}
