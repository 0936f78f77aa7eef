/*
 * Grabs small widgets and checks that GrabShot writes a PNG only when something was drawn. Blank,
 * nearly blank and zero-sized widgets are refused, as are folder or file names with ".." in them.
 */
#include "tests/support/gui_shot.h"

#include <filesystem>

#include <QLabel>
#include <QWidget>
#include <gtest/gtest.h>

namespace corvane::testing {
namespace {

const std::filesystem::path kShots = CORVANE_SHOTS_DIR;

TEST(GuiShot, WritesThePngOfAWidgetThatDrewSomething) {
  QLabel label("Devices shared by my computers");
  label.setStyleSheet("QLabel { background: white; color: black; font-size: 20px; }");
  label.resize(360, 40);
  const auto file = kShots / "gui_shot" / "label.png";
  // Removes the file of an earlier run, which would otherwise satisfy the size check below; a file
  // that isn't there is no error.
  std::filesystem::remove(file);
  ASSERT_TRUE(GrabShot(label, "gui_shot", "label"));
  EXPECT_GT(std::filesystem::file_size(file), 0u);
}

TEST(GuiShot, RejectsBlankAndNearlyBlankGrabs) {
  QWidget plain;
  plain.setStyleSheet("background: white;");
  plain.setAttribute(Qt::WA_StyledBackground);
  plain.resize(200, 100);
  EXPECT_FALSE(GrabShot(plain, "gui_shot", "blank"));

  // A 1x1 dot on 200x100 is 0.005% of the pixels: still blank.
  QWidget dot(&plain);
  // The dot is a child of `plain`, so grabbing the parent draws it too.
  dot.setStyleSheet("background: black;");
  dot.setAttribute(Qt::WA_StyledBackground);
  dot.setGeometry(10, 10, 1, 1);
  EXPECT_FALSE(GrabShot(plain, "gui_shot", "dot"));

  QWidget empty;
  empty.resize(0, 0);
  EXPECT_FALSE(GrabShot(empty, "gui_shot", "empty"));
  // A refusal must leave no file behind, not merely return false.
  EXPECT_FALSE(std::filesystem::exists(kShots / "gui_shot" / "blank.png"));
  EXPECT_FALSE(std::filesystem::exists(kShots / "gui_shot" / "dot.png"));
}

TEST(GuiShot, RefusesNamesThatLeaveTheShotsFolder) {
  QLabel label("text");
  label.resize(100, 30);
  EXPECT_FALSE(GrabShot(label, "..", "escape"));
  EXPECT_FALSE(GrabShot(label, "gui_shot", "../../escape"));
}

}  // namespace
}  // namespace corvane::testing
