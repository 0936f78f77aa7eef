/*
 * Renders a widget to an image, judges from a count of its colours whether anything was drawn, and
 * saves it as a PNG. The checks on names and content come before any directory or file is made, so
 * a rejected shot leaves nothing on disk. Each failure is returned as an assertion result with its
 * reason.
 */
#include "tests/support/gui_shot.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace corvane::testing {

namespace {

// Refusing a slash and the two dot names keeps the joined path inside the shots directory.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

::testing::AssertionResult GrabShot(QWidget& widget, const std::string& suite,
                                    const std::string& name) {
  if (!PlainName(suite) || !PlainName(name))
    return ::testing::AssertionFailure() << "shot names must be plain file names: '" << suite
                                         << "', '" << name << "'";
  // In this format a pixel is one 32-bit QRgb, which lets the count below read scan lines as
  // arrays of it.
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const int64_t total = static_cast<int64_t>(image.width()) * image.height();
  if (total == 0)
    return ::testing::AssertionFailure() << "shot " << suite << "/" << name << " is empty";

  std::unordered_map<QRgb, int64_t> colours;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) ++colours[line[x]];
  }
  int64_t dominant = 0;
  for (const auto& [colour, count] : colours) dominant = std::max(dominant, count);
  const int64_t off = total - dominant;
  // Of 20000 pixels, 199 off the dominant colour give 19900 and count as blank, while 200 pass.
  if (colours.size() < 2 || off * 100 < total)
    return ::testing::AssertionFailure()
           << "shot " << suite << "/" << name << " is blank: " << off << " of " << total
           << " pixels differ from the most common colour";

  const std::filesystem::path directory = std::filesystem::path(CORVANE_SHOTS_DIR) / suite;
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  const std::filesystem::path file = directory / (name + ".png");
  if (error || !image.save(QString::fromStdString(file.string()), "PNG"))
    return ::testing::AssertionFailure() << "shot not written to " << file.string();
  return ::testing::AssertionSuccess();
}

}  // namespace corvane::testing
