/*
 * Loads the images and the terms page from the program's compiled-in resources. Named images must
 * have their exact size and more than one colour, and the icon lookup must give a 40x40 image for
 * each class triple tried, in colour and in grey. A resource that was renamed or left out of the
 * build fails here instead of leaving an empty spot in the window.
 */
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>

#include "gui/usb_classes.h"

namespace corvane::testing {
namespace {

// Compares each pixel with the first, alpha included, so a fully transparent picture of one value
// is blank too. The image must not be null, as pixel (0, 0) is read at once.
bool Blank(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

TEST(GuiImages, EveryNamedImageIsCompiledInAtItsSize) {
  struct Image {
    const char* path;
    int width;
    int height;
  };
  const Image images[] = {
      {":/res/icon.png", 120, 120},
      {":/res/icon_white.png", 120, 120},
      {":/res/logo_big.png", 200, 200},
      {":/res/CORVANE.png", 211, 41},
      {":/res/CORVANE_black.png", 211, 41},
      {":/res/error_red.png", 100, 88},
      {":/res/error_yellow.png", 100, 88},
      {":/res/corvane-upgrade-130.png", 130, 130},
      {":/res/offline-icon.png", 80, 80},
      {":/res/Checkbox_checked.png", 16, 16},
      {":/res/Checkbox_unchecked.png", 16, 16},
      {":/res/Radiobutton_checked.png", 16, 16},
      {":/res/Radiobutton_unchecked.png", 16, 16},
      {":/res/loading/loading-1.png", 21, 21},
      {":/res/loading/loading-2.png", 21, 21},
      {":/res/loading/loading-3.png", 21, 21},
      {":/res/loading/loading-4.png", 21, 21},
      {":/res/token-back.png", 30, 30},
      {":/res/token-back-hover.png", 30, 30},
      {":/res/button-30x30.png", 30, 30},
      {":/res/button-hover-30x30.png", 30, 30},
      {":/res/error_bage.png", 16, 16},
      {":/res/timer-icon.png", 14, 14},
      {":/res/online_indicator.png", 10, 10},
      {":/res/yellow_indicator.png", 10, 10},
      {":/res/offline_indicator.png", 10, 10},
      {":/res/expand_list.png", 12, 12},
      {":/res/expand_list_white.png", 12, 12},
      {":/res/collapse_list.png", 12, 12},
      {":/res/collapse_list_white.png", 12, 12},
      {":/res/cross-black-8x8.png", 8, 8},
  };
  for (const Image& image : images) {
    const QImage loaded(image.path);
    // Has to stop the test, because Blank() would read a pixel the null image doesn't have.
    ASSERT_FALSE(loaded.isNull()) << image.path;
    EXPECT_EQ(loaded.size(), QSize(image.width, image.height)) << image.path;
    EXPECT_FALSE(Blank(loaded)) << image.path;
  }
  const QIcon icon(":/res/Corvane.ico");
  EXPECT_FALSE(icon.isNull());
  // QIcon may return a smaller pixmap than asked for but doesn't scale up, so the exact size shows
  // that the file holds a picture of at least 32x32.
  EXPECT_EQ(icon.pixmap(QSize(32, 32)).size(), QSize(32, 32));
}

TEST(GuiImages, EveryUsbClassIconExistsInColourAndGrey) {
  // Every class triple the rows can show, walked whole: a name the icon
  // table gives must be an image of the resource tree.
  for (int usb_class = 0; usb_class < 256; ++usb_class) {
    // 256 classes by 4 subclasses by 8 protocols in two shades make 16384 lookups. Unknown triples
    // must therefore give an existing image as well.
    for (int subclass = 0; subclass < 4; ++subclass) {
      for (int protocol = 0; protocol < 8; ++protocol) {
        for (bool grey : {false, true}) {
          const QString path = UsbClassIcon(usb_class, subclass, protocol, grey);
          const QImage image(path);
          // Stops at the first missing image, as one gap in the table could otherwise repeat for
          // thousands of triples.
          ASSERT_FALSE(image.isNull()) << path.toStdString();
          EXPECT_EQ(image.size(), QSize(40, 40)) << path.toStdString();
        }
      }
    }
  }
}

// Checks that the page is present and looks like HTML with the word "Accept" in it, not its exact
// wording.
TEST(GuiImages, BuiltInTermsText) {
  QFile file(":/res/license.html");
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(file.readAll());
  EXPECT_TRUE(text.contains("<html"));
  EXPECT_TRUE(text.contains("Accept"));
}

}  // namespace
}  // namespace corvane::testing
