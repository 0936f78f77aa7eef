// "Save internal logs" on the real window: the dialog, the name, the error
// box.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <gtest/gtest.h>

#include "core/platform.h"
#include "core/settings_paths.h"
#include "tests/gui/log_archive_reader.h"
#include "tests/gui/window_fixture.h"
#include "tests/support/gui_shot.h"
#include "tests/support/temp_root.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

// While the action runs, hands each modal window that shows to `step`,
// which answers it; counts what showed.
class ModalScript {
 public:
  // Starts polling at once, so it has to be built before the action is triggered. The action
  // blocks in a modal window's event loop, and the timer goes on firing inside that loop.
  explicit ModalScript(std::function<void(QWidget*)> step) : step_(std::move(step)) {
    // No context object is needed for the captured this: the timer is a member, so the connection
    // ends with the script.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      QWidget* shown = QApplication::activeModalWidget();
      // A window that stays open is handed over once, not on each tick. Only the latest one is
      // remembered, so a dialog that becomes active again after a box on top of it has closed is
      // handed over a second time.
      if (shown == nullptr || shown == last_) return;
      last_ = shown;
      seen_.push_back(shown->metaObject()->className());
      step_(shown);
    });
    timer_.start(10);
  }
  const std::vector<std::string>& Seen() const { return seen_; }

 private:
  std::function<void(QWidget*)> step_;
  QTimer timer_;
  // Used for comparison and never dereferenced, as the window may be gone after its step.
  QWidget* last_ = nullptr;
  std::vector<std::string> seen_;
};

class LogArchiveWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    const fs::path logs =
        Settings::Paths::GetLogs(Platform::IsLaunchedAsRoot());
    std::ofstream(logs / "gui.log") << "gui";
    std::ofstream(logs / "gui.1.log") << "gui 1";
    Open();
  }
  // Saves with the dialog answering `name`; gives the texts of the boxes
  // that showed.
  std::vector<std::string> Save(const QString& name, bool shoot = false) {
    std::vector<std::string> boxes;
    // Takes the place of the file dialog and checks what the window would have passed to it. It
    // holds references to this call's arguments, so it serves until Save returns.
    window_->choose_save_file_name = [&](QWidget* parent, const QString& caption,
                                         const QString& directory, const QString& filter) {
      EXPECT_EQ(parent, window_.get());
      EXPECT_EQ(caption, "Save as...");
      EXPECT_EQ(directory, QDir::currentPath());
      EXPECT_EQ(filter, "Archive with logs (*.zip)");
      return name;
    };
    // Title and text are joined with a bar, which gives one string per box to compare, such as
    // "Error|Couldn't create ZIP file (...)".
    ModalScript script([&](QWidget* shown) {
      auto* box = qobject_cast<QMessageBox*>(shown);
      if (box == nullptr) return;
      boxes.push_back(box->windowTitle().toStdString() + "|" + box->text().toStdString());
      if (shoot) {
        // Lets the box be laid out and painted before its picture is taken.
        QApplication::processEvents();
        EXPECT_TRUE(GrabShot(*box, "menus", "zip_error"));
      }
      // Without an answer the box would stay open and the trigger() below would not return.
      box->accept();
    });
    Find<QAction>("actionFileSaveInternalLogs")->trigger();
    return boxes;
  }

  TempDir target_;
};

TEST_F(LogArchiveWindowTest, TheChosenNameGetsTheArchive) {
  const fs::path folder = target_.Path() / "Журнал";
  fs::create_directories(folder);
  EXPECT_EQ(Save(QString::fromStdString((folder / "logs").string())),
            std::vector<std::string>{});
  EXPECT_EQ(ReadZipEntries((folder / "logs.zip").string()),
            (Entries{{"gui.log", "gui"}, {"gui.1.log", "gui 1"}}));
  EXPECT_EQ(Save(QString::fromStdString((folder / "logs.ZIP").string())),
            std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(folder / "logs.ZIP"));
  EXPECT_FALSE(fs::exists(folder / "logs.ZIP.zip"));
}

TEST_F(LogArchiveWindowTest, CancelledWritesNothing) {
  // A null name is what a cancelled dialog gives.
  EXPECT_EQ(Save(QString()), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(target_.Path()));
}

TEST_F(LogArchiveWindowTest, AnUnwritableTargetShowsOneBox) {
  const std::vector<std::string> boxes =
      Save(QString::fromStdString((target_.Path() / "missing" / "logs.zip").string()), true);
  ASSERT_EQ(boxes.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix. The
  // reason inside the brackets is left open.
  EXPECT_EQ(boxes[0].rfind("Error|Couldn't create ZIP file (", 0), 0u) << boxes[0];
  EXPECT_EQ(boxes[0].back(), ')');
}

// The dialog the window itself shows, as a user meets it.
TEST_F(LogArchiveWindowTest, TheDialogAsksBeforeReplacingTheFileItWrites) {
  const fs::path existing = target_.Path() / "logs.zip";
  std::ofstream(existing) << "old";
  const QString previous = QDir::currentPath();
  // The dialog opens in the current directory, so the bare name typed below lands on the existing
  // file.
  QDir::setCurrent(QString::fromStdString(target_.Path().string()));
  // The refusal comes first, while the file still holds "old"; the second round then replaces it.
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    std::string question;
    ModalScript script([&](QWidget* shown) {
      if (auto* dialog = qobject_cast<QFileDialog*>(shown)) {
        // A question already noted means that the dialog is back after the answer No.
        if (!question.empty()) {
          dialog->reject();  // declined: the user gives up
          return;
        }
        EXPECT_EQ(dialog->defaultSuffix(), "zip");
        EXPECT_EQ(dialog->windowTitle(), "Save as...");
        auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->setText(QStringLiteral("logs"));
        // Queued so that this step returns before accept() opens its blocking question; the timer
        // can then fire inside that box's loop and answer it.
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
      } else if (auto* box = qobject_cast<QMessageBox*>(shown)) {
        question = box->text().toStdString();
        box->button(replace ? QMessageBox::Yes : QMessageBox::No)->click();
      }
    });
    Find<QAction>("actionFileSaveInternalLogs")->trigger();
    EXPECT_NE(question.find("logs.zip"), std::string::npos) << question;
    if (replace) {
      EXPECT_EQ(ReadZipEntries(existing.string()),
                (Entries{{"gui.log", "gui"}, {"gui.1.log", "gui 1"}}));
    } else {
      EXPECT_EQ(ReadFile(existing), "old");
    }
  }
  QDir::setCurrent(previous);
}

}  // namespace
}  // namespace corvane::testing
