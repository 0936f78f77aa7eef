/*
 * Builds the About box once, in its constructor, and leaves it unchanged afterwards. SetupForm
 * creates and places the labels, then the constructor locks the size, loads the images, sets fonts
 * and text formats, and fills the texts from the catalogue, the platform and the model. Form only
 * groups pointers to the labels, since the dialog owns them as its children.
 */
#include "gui/about_dialog.h"

#include <QLabel>
#include <QPixmap>

#include "core/platform.h"
#include "gui/model.h"
#include "gui/text_conversion.h"
#include "gui/ui_text.h"

namespace {

// The dialog becomes the label's parent and so deletes it; the returned pointer is for access
// only.
QLabel* MakeLabel(QDialog* dialog, const char* name, int x, int y, int w, int h) {
  auto* label = new QLabel(dialog);
  label->setObjectName(name);
  label->setGeometry(x, y, w, h);
  return label;
}

}  // namespace

// SetupForm has to run first, because every later step uses the label pointers it fills in.
CAboutDialog::CAboutDialog(QWidget* parent) : QDialog(parent), form_(new Form) {
  SetupForm();
  setWindowFlags((windowFlags() & ~(Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)) |
                 Qt::CustomizeWindowHint);
  // The size was set by the resize in SetupForm, so this locks the box at 650 by 320.
  setFixedSize(size());

  form_->labelLogo->setPixmap(QPixmap(":/res/logo_big.png"));
  form_->labelCorvane->setPixmap(QPixmap(":/res/CORVANE_black.png"));

  QFont text_font = form_->labelDaemonVersion->font();
  // A pixel size replaces the point size of 10 that SetupForm gave this font.
  text_font.setPixelSize(12);
  text_font.setWeight(QFont::Normal);
  for (QLabel* label : {form_->labelDaemonVersion, form_->labelServerVersion,
                        form_->labelTeamMember, form_->labelUsername, form_->labelCopyright}) {
    label->setFont(text_font);
    // The server's version, the nick and the user name come from the
    // server: shown as they read, never as markup.
    label->setTextFormat(Qt::PlainText);
  }

  const std::shared_ptr<CModel> model = CModel::Instance();
  form_->labelDaemonVersion->setText(UiText(IDS_ABOUT_VERSION) +
                                     ToQString(corvane::Platform::GetProductVersion()));
  form_->labelServerVersion->setText(UiText(IDS_ABOUT_SERVER) + ToQString(model->ServerVersion()));

  // Both lines start hidden, and at most one is shown: the team line for a team member, else the
  // user name if it is not empty.
  form_->labelTeamMember->hide();
  form_->labelUsername->hide();
  if (model->HasAccountDetails()) {
    if (model->IsTeamMember()) {
      form_->labelTeamMember->setText(ToQString(FillPlaceholder(
          UiTextUtf8(IDS_ABOUT_TEAM_MEMBER), "{nick}", model->GetDisplayName(model->Email()),
          true)));
      form_->labelTeamMember->show();
    } else {
      const std::string user_name = model->AccountUserName();
      if (!user_name.empty()) {
        form_->labelUsername->setText(ToQString(user_name));
        form_->labelUsername->show();
      }
    }
  }

  // This must follow the loop above, which set this label to plain text like the others.
  form_->labelCopyright->setTextFormat(Qt::RichText);
  form_->labelCopyright->setText(UiText(IDS_ABOUT_COPYRIGHT));
}

// Frees only the struct of pointers; the labels go afterwards, with the QWidget base that owns
// them.
CAboutDialog::~CAboutDialog() { delete form_; }

void CAboutDialog::SetupForm() {
  if (objectName().isEmpty()) setObjectName("CAboutDialog");
  resize(650, 320);
  form_->labelLogo = MakeLabel(this, "labelLogo", 30, 40, 200, 200);
  form_->labelCorvane = MakeLabel(this, "labelCorvane", 260, 50, 211, 41);
  form_->labelDaemonVersion = MakeLabel(this, "labelDaemonVersion", 260, 110, 351, 16);
  QFont version_font = form_->labelDaemonVersion->font();
  version_font.setPointSize(10);
  form_->labelDaemonVersion->setFont(version_font);
  form_->labelServerVersion = MakeLabel(this, "labelServerVersion", 260, 130, 351, 18);
  form_->labelTeamMember = MakeLabel(this, "labelTeamMember", 260, 160, 351, 16);
  form_->labelUsername = MakeLabel(this, "labelUsername", 260, 210, 351, 16);
  form_->labelCopyright = MakeLabel(this, "labelCopyright", 260, 280, 370, 21);
  form_->labelCopyright->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
  setWindowTitle(UiText(IDS_ABOUT_TITLE));
}
