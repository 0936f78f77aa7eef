// Paints the GUI's images at build time and writes them, with the resource
// list that compiles them into the program, into the build tree:
//   corvane-images <output directory> <license.html>
// gives <output>/res/... and <output>/corvane_images.qrc, where every image
// is ":/res/<name>" and the built-in terms text ":/res/license.html".
// Everything is drawn from the GUI's palette in logical pixels (1x).
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

namespace {

// Several images share these colours, so changing one repaints them together: kAccent fills the
// logo tiles, the checked indicators and the throbber's arc alike.
const QColor kAccent(17, 138, 251);
const QColor kDark(53, 53, 53);
const QColor kBorder(172, 172, 172);
const QColor kErrorRed(253, 123, 123);
const QColor kRed(227, 80, 80);
const QColor kYellow(245, 190, 40);
const QColor kGreen(40, 190, 110);
const QColor kWhite(255, 255, 255);

using Painting = std::function<void(QPainter&, int w, int h)>;

// Writes images under root_/res and remembers the ones that were written. WriteList turns that
// memory into the resource list, so it has to come after the Add, Save and SaveIcon calls; an
// image whose write failed is not listed.
class Writer {
 public:
  explicit Writer(QString root) : root_(std::move(root)) {}

  // Paints on a blank image of w by h pixels and hands it to Save, whose result it returns. The
  // callback runs before Add returns, so it may refer to the caller's locals.
  bool Add(const QString& name, int w, int h, const Painting& paint) {
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; without the fill, garbage would show around the
    // shapes.
    image.fill(Qt::transparent);
    {
      // The inner block ends the painter before Save reads the image.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      painter.setRenderHint(QPainter::TextAntialiasing);
      paint(painter, w, h);
    }
    return Save(name, image);
  }

  bool Save(const QString& name, const QImage& image) {
    const QString path = root_ + "/res/" + name;
    // A name may hold a directory: "loading/loading-1.png" needs res/loading first. mkpath also
    // makes missing parents and accepts an existing directory; if it fails, the save below reports
    // it.
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return false;
    }
    // The name is kept relative to root_, where the list file lies, because the resource compiler
    // resolves entries from the list's own directory.
    names_.push_back("res/" + name);
    return true;
  }

  // A Windows icon file holding the images as PNG entries.
  bool SaveIcon(const QString& name, const std::vector<QImage>& images) {
    // The images are encoded first because the icon's directory, which precedes the image data,
    // states each one's size and offset.
    std::vector<QByteArray> pngs;
    for (const QImage& image : images) {
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      image.save(&buffer, "PNG");
      pngs.push_back(png);
    }
    QByteArray ico;
    // Icon files are little-endian, so the low byte goes first whatever the build machine: 0x0102
    // is appended as 02 01.
    auto put16 = [&ico](int v) {
      ico.append(static_cast<char>(v & 0xff));
      ico.append(static_cast<char>((v >> 8) & 0xff));
    };
    auto put32 = [&](int v) {
      put16(v & 0xffff);
      put16((v >> 16) & 0xffff);
    };
    // The 6-byte header holds a reserved zero, type 1 for an icon, and the number of images.
    put16(0);
    put16(1);
    put16(static_cast<int>(images.size()));
    // Image data begins after the header and one 16-byte entry per image: with three images, at 6
    // + 48 = 54.
    int offset = 6 + 16 * static_cast<int>(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
      // The size fields are single bytes, and the format uses 0 to mean 256.
      ico.append(static_cast<char>(images[i].width() >= 256 ? 0 : images[i].width()));
      ico.append(static_cast<char>(images[i].height() >= 256 ? 0 : images[i].height()));
      // No palette, then a reserved byte.
      ico.append('\0');
      ico.append('\0');
      // One colour plane, 32 bits per pixel.
      put16(1);
      put16(32);
      put32(static_cast<int>(pngs[i].size()));
      put32(offset);
      // If the first PNG starts at 54 and has 500 bytes, the second starts at 554.
      offset += static_cast<int>(pngs[i].size());
    }
    // The data must follow in the order of the entries, since the offsets were summed that way.
    for (const QByteArray& png : pngs) ico.append(png);
    const QString path = root_ + "/res/" + name;
    // Unlike Save, this does not create res, so an image has to be saved before the icon.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(ico) != ico.size()) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return false;
    }
    names_.push_back("res/" + name);
    return true;
  }

  // Writes one entry per remembered name, in the order they were added. The licence is not copied
  // into the tree; the list points to the file where it lies.
  bool WriteList(const QString& license) {
    QFile file(root_ + "/corvane_images.qrc");
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out(&file);
    // The prefix "/" joined with an entry such as "res/icon.png" gives ":/res/icon.png".
    out << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    for (const QString& name : names_) out << "  <file>" << name << "</file>\n";
    // The alias replaces the file's path as its resource name. The path is made absolute because
    // the argument is relative to the working directory, while entries are resolved from the
    // list's directory.
    out << "  <file alias=\"res/license.html\">" << QFileInfo(license).absoluteFilePath()
        << "</file>\n";
    out << "</qresource>\n</RCC>\n";
    return true;
  }

 private:
  QString root_;
  std::vector<QString> names_;
};

// The size is in pixels, not points, so the text does not change with the build machine's screen
// resolution.
QFont Font(int pixel_size, QFont::Weight weight = QFont::Normal) {
  QFont font("Open Sans");
  font.setPixelSize(pixel_size);
  font.setWeight(weight);
  return font;
}

// Two linked nodes: the product's mark.
void Mark(QPainter& p, const QRectF& box, const QColor& tile, const QColor& ink) {
  // All proportions come from the width, so the box should be square. For the 112-pixel box of
  // icon.png the linking line is 7.84 pixels thick.
  const qreal s = box.width();
  p.setPen(Qt::NoPen);
  p.setBrush(tile);
  p.drawRoundedRect(box, s * 0.22, s * 0.22);
  QPen pen(ink, s * 0.07, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  const QPointF a(box.left() + s * 0.3, box.top() + s * 0.62);
  const QPointF b(box.left() + s * 0.7, box.top() + s * 0.38);
  p.drawLine(a, b);
  // Without this the line's pen would outline the circles too and make them larger.
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  p.drawEllipse(a, s * 0.13, s * 0.13);
  p.drawEllipse(b, s * 0.13, s * 0.13);
}

void Word(QPainter& p, int w, int h, const QColor& ink, Qt::Alignment alignment) {
  p.setPen(ink);
  // The text size follows the image height: 41 pixels give a 34-pixel font.
  p.setFont(Font(h - 7, QFont::DemiBold));
  p.drawText(QRect(0, 0, w, h), static_cast<int>(alignment | Qt::AlignVCenter), "Corvane");
}

// Draws a triangle with an exclamation mark. The 3-pixel margin keeps the outline, which reaches
// 1.5 pixels beyond the path, inside the image.
void Warning(QPainter& p, int w, int h, const QColor& fill) {
  QPainterPath triangle;
  triangle.moveTo(w / 2.0, 3);
  triangle.lineTo(w - 3, h - 3);
  triangle.lineTo(3, h - 3);
  triangle.closeSubpath();
  p.setPen(QPen(fill.darker(115), 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(fill);
  p.drawPath(triangle);
  p.setPen(Qt::NoPen);
  p.setBrush(kWhite);
  const qreal cx = w / 2.0;
  // In a 100 x 88 image the bar spans y 28.16 to 59.84 and the dot is centred at 69.52, which
  // leaves a gap between them.
  p.drawRoundedRect(QRectF(cx - w * 0.05, h * 0.32, w * 0.1, h * 0.36), 3, 3);
  p.drawEllipse(QPointF(cx, h * 0.79), w * 0.06, w * 0.06);
}

// Only the middle point and the two ends swap heights between the directions. At 12 x 12 the ends
// are at x 2 and 10, and the heights are 4.2 and 7.8.
void Chevron(QPainter& p, int w, int h, bool up, const QColor& ink) {
  p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const qreal top = h * 0.35, bottom = h * 0.65;
  if (up) {
    p.drawPolyline(QPolygonF({QPointF(2, bottom), QPointF(w / 2.0, top), QPointF(w - 2, bottom)}));
  } else {
    p.drawPolyline(QPolygonF({QPointF(2, top), QPointF(w / 2.0, bottom), QPointF(w - 2, top)}));
  }
}

// The margin sets the size of the cross: 11 in a 30-pixel image gives strokes from 11 to 19. The
// round caps reach half the stroke width further.
void Cross(QPainter& p, int w, int h, qreal margin, qreal width, const QColor& ink) {
  p.setPen(QPen(ink, width, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(margin, margin), QPointF(w - margin, h - margin));
  p.drawLine(QPointF(w - margin, margin), QPointF(margin, h - margin));
}

void Dot(QPainter& p, int w, int h, const QColor& fill) {
  p.setPen(QPen(fill.darker(130), 1));
  p.setBrush(fill);
  // The half-pixel inset centres the 1-pixel outline on the edge pixels, so it is neither cut off
  // nor smeared over two rows.
  p.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
}

// The USB class icons: a tile in the class's colour with its short sign.
struct UsbClassIcon {
  // Becomes the file name in usbclasses/ and usbclasses/grey/, so it must be unique in the table.
  const char* name;
  const char* sign;
  QColor color;
};

const UsbClassIcon kUsbClassIcons[] = {
    {"audio_device", "Au", QColor(233, 120, 40)},  {"communications", "Co", QColor(40, 150, 190)},
    {"keyboard2", "Kb", QColor(90, 110, 130)},     {"joystick", "Js", QColor(150, 80, 200)},
    {"still_imaging", "Im", QColor(200, 90, 140)}, {"printer", "Pr", QColor(70, 130, 90)},
    {"server3", "St", QColor(17, 138, 251)},       {"other", "?", QColor(130, 130, 130)},
    {"card_reader", "Sc", QColor(190, 150, 30)},   {"security", "Se", QColor(180, 60, 60)},
    {"videocam", "Vi", QColor(60, 90, 200)},       {"heart_monitor", "He", QColor(220, 60, 90)},
    {"audio_video", "AV", QColor(210, 100, 60)},   {"ampermeter", "Dg", QColor(100, 140, 60)},
    {"bluetooth", "Bt", QColor(30, 100, 220)},     {"wifi", "Wi", QColor(30, 170, 150)},
};

void UsbTile(QPainter& p, int w, int h, const UsbClassIcon& icon, bool grey) {
  QColor fill = icon.color;
  if (grey) {
    // qGray weighs the channels by perceived brightness, and the result is lightened by 30
    // percent: (17, 138, 251) gives 114, then about 148.
    const int g = qGray(fill.rgb());
    fill = QColor(g, g, g).lighter(130);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(QRectF(2, 2, w - 4, h - 4), 7, 7);
  // The plug's outline at the bottom edge.
  p.setBrush(fill.darker(125));
  // At 40 x 40 this covers x 14 to 26 and y 34 to 38, ending flush with the tile.
  p.drawRect(QRectF(w * 0.35, h - 6, w * 0.3, 4));
  p.setPen(kWhite);
  p.setFont(Font(15, QFont::Bold));
  // The text box is 4 pixels shorter than the image, which lifts the sign 2 pixels above the
  // tile's centre and away from the plug.
  p.drawText(QRect(0, 0, w, h - 4), Qt::AlignCenter, icon.sign);
}

// Paints the whole set and gives false if any write failed. It carries on after a failure, so one
// run reports all the files that cannot be written.
bool PaintAll(Writer& out) {
  bool ok = true;
  auto add = [&](const QString& name, int w, int h, const Painting& paint) {
    // Add must stand left of &&; the other way round, the first failure would skip the images
    // after it.
    ok = out.Add(name, w, h, paint) && ok;
  };

  // Logos and the product name.
  add("icon.png", 120, 120, [](QPainter& p, int w, int h) {
    Mark(p, QRectF(4, 4, w - 8, h - 8), kAccent, kWhite);
  });
  add("icon_white.png", 120, 120, [](QPainter& p, int w, int h) {
    Mark(p, QRectF(4, 4, w - 8, h - 8), kWhite, kAccent);
  });
  add("logo_big.png", 200, 200, [](QPainter& p, int w, int h) {
    Mark(p, QRectF(10, 10, w - 20, h - 20), kAccent, kWhite);
  });
  // Centred under the splash logo; flush left beside the About box's lines.
  add("CORVANE.png", 211, 41,
      [](QPainter& p, int w, int h) { Word(p, w, h, kWhite, Qt::AlignHCenter); });
  add("CORVANE_black.png", 211, 41,
      [](QPainter& p, int w, int h) { Word(p, w, h, kDark, Qt::AlignLeft); });

  // Warning signs, the upgrade image, the offline icon.
  add("error_red.png", 100, 88, [](QPainter& p, int w, int h) { Warning(p, w, h, kRed); });
  add("error_yellow.png", 100, 88, [](QPainter& p, int w, int h) { Warning(p, w, h, kYellow); });
  add("corvane-upgrade-130.png", 130, 130, [](QPainter& p, int w, int h) {
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(3, 3, w - 6, h - 6));
    p.setBrush(kWhite);
    QPainterPath arrow;
    arrow.moveTo(w * 0.5, h * 0.2);
    arrow.lineTo(w * 0.78, h * 0.5);
    arrow.lineTo(w * 0.6, h * 0.5);
    arrow.lineTo(w * 0.6, h * 0.78);
    arrow.lineTo(w * 0.4, h * 0.78);
    arrow.lineTo(w * 0.4, h * 0.5);
    arrow.lineTo(w * 0.22, h * 0.5);
    arrow.closeSubpath();
    p.drawPath(arrow);
  });
  add("offline-icon.png", 80, 80, [](QPainter& p, int w, int h) {
    // A cloud, struck through.
    p.setPen(Qt::NoPen);
    p.setBrush(kBorder);
    // Three overlapping circles form the cloud, and the rectangle fills the gaps at its base. The
    // outer circles and the rectangle all end at 0.74 of the height, which makes the base flat.
    p.drawEllipse(QRectF(w * 0.12, h * 0.38, w * 0.36, h * 0.36));
    p.drawEllipse(QRectF(w * 0.3, h * 0.22, w * 0.42, h * 0.44));
    p.drawEllipse(QRectF(w * 0.52, h * 0.4, w * 0.34, h * 0.34));
    p.drawRect(QRectF(w * 0.3, h * 0.56, w * 0.4, h * 0.18));
    p.setPen(QPen(kErrorRed, 5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(w * 0.15, h * 0.85), QPointF(w * 0.85, h * 0.15));
  });

  // Check box and radio indicators.
  add("Checkbox_unchecked.png", 16, 16, [](QPainter& p, int w, int h) {
    p.setPen(kBorder);
    p.setBrush(kWhite);
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 2, 2);
  });
  add("Checkbox_checked.png", 16, 16, [](QPainter& p, int w, int h) {
    p.setPen(kAccent);
    p.setBrush(kAccent);
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 2, 2);
    p.setPen(QPen(kWhite, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The tick is in fixed pixels for the 16 x 16 box and does not scale with w and h.
    p.drawPolyline(QPolygonF({QPointF(4, 8), QPointF(7, 11), QPointF(12, 5)}));
  });
  add("Radiobutton_unchecked.png", 16, 16, [](QPainter& p, int w, int h) {
    p.setPen(kBorder);
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
  });
  add("Radiobutton_checked.png", 16, 16, [](QPainter& p, int w, int h) {
    p.setPen(kAccent);
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawEllipse(QRectF(4, 4, w - 8, h - 8));
  });

  // Throbber frames: a quarter arc a quarter turn further in each.
  for (int frame = 0; frame < 4; ++frame) {
    add(QString("loading/loading-%1.png").arg(frame + 1), 21, 21,
        [frame](QPainter& p, int w, int h) {
          // At 21 pixels the ring is 16 across, and its 3-pixel pen reaches from 1 to 20, inside
          // the image.
          const QRectF ring(2.5, 2.5, w - 5, h - 5);
          p.setPen(QPen(QColor(221, 221, 221), 3));
          p.drawEllipse(ring);
          p.setPen(QPen(kAccent, 3, Qt::SolidLine, Qt::RoundCap));
          // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock; the
          // negative span turns clockwise. Frame 0 runs from twelve to three o'clock, frame 1 from
          // three to six.
          p.drawArc(ring, (90 - frame * 90) * 16, -90 * 16);
        });
  }

  // Back arrows of the token page, close buttons of the bars, error mark.
  auto back = [](const QColor& ink) {
    // The ink is copied because the returned painting is run after back has ended.
    return [ink](QPainter& p, int w, int h) {
      p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.drawLine(QPointF(w * 0.25, h * 0.5), QPointF(w * 0.75, h * 0.5));
      p.drawPolyline(QPolygonF({QPointF(w * 0.45, h * 0.3), QPointF(w * 0.25, h * 0.5),
                                QPointF(w * 0.45, h * 0.7)}));
    };
  };
  add("token-back.png", 30, 30, back(kDark));
  add("token-back-hover.png", 30, 30, back(kAccent));
  add("button-30x30.png", 30, 30,
      [](QPainter& p, int w, int h) { Cross(p, w, h, 11, 1.5, QColor(90, 90, 90)); });
  add("button-hover-30x30.png", 30, 30, [](QPainter& p, int w, int h) {
    p.setPen(Qt::NoPen);
    // Black at alpha 40 of 255, so the bar's own colour shows through the hover disc.
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QRectF(6, 6, w - 12, h - 12));
    Cross(p, w, h, 11, 2, kDark);
  });
  add("error_bage.png", 16, 16, [](QPainter& p, int w, int h) {
    p.setPen(Qt::NoPen);
    p.setBrush(kErrorRed);
    p.drawEllipse(QRectF(0, 0, w, h));
    p.setBrush(kWhite);
    p.drawRect(QRectF(7, 3, 2, 7));
    p.drawRect(QRectF(7, 11, 2, 2));
  });

  // Rows: USB class icons in colour and grey, timer, indicators, chevrons,
  // the small cross.
  for (const UsbClassIcon& icon : kUsbClassIcons) {
    add(QString("usbclasses/%1.png").arg(icon.name), 40, 40,
        [&icon](QPainter& p, int w, int h) { UsbTile(p, w, h, icon, false); });
    add(QString("usbclasses/grey/%1.png").arg(icon.name), 40, 40,
        [&icon](QPainter& p, int w, int h) { UsbTile(p, w, h, icon, true); });
  }
  add("timer-icon.png", 14, 14, [](QPainter& p, int w, int h) {
    p.setPen(QPen(kDark, 1));
    p.setBrush(kWhite);
    p.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
    p.setPen(QPen(kDark, 1.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(w / 2.0, h / 2.0), QPointF(w / 2.0, 3));
    p.drawLine(QPointF(w / 2.0, h / 2.0), QPointF(w - 4, h / 2.0));
  });
  add("online_indicator.png", 10, 10, [](QPainter& p, int w, int h) { Dot(p, w, h, kGreen); });
  add("yellow_indicator.png", 10, 10, [](QPainter& p, int w, int h) { Dot(p, w, h, kYellow); });
  add("offline_indicator.png", 10, 10, [](QPainter& p, int w, int h) { Dot(p, w, h, kBorder); });
  add("expand_list.png", 12, 12, [](QPainter& p, int w, int h) { Chevron(p, w, h, false, kDark); });
  add("expand_list_white.png", 12, 12,
      [](QPainter& p, int w, int h) { Chevron(p, w, h, false, kWhite); });
  add("collapse_list.png", 12, 12, [](QPainter& p, int w, int h) { Chevron(p, w, h, true, kDark); });
  add("collapse_list_white.png", 12, 12,
      [](QPainter& p, int w, int h) { Chevron(p, w, h, true, kWhite); });
  add("cross-black-8x8.png", 8, 8, [](QPainter& p, int w, int h) { Cross(p, w, h, 1, 1.5, Qt::black); });

  // The window icon.
  std::vector<QImage> icons;
  // The mark is painted anew at each size instead of being scaled down, so its edges are smoothed
  // for that size.
  for (int size : {16, 32, 48}) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    Mark(p, QRectF(0, 0, size, size), kAccent, kWhite);
    // Ends the painting before the image is copied into the list.
    p.end();
    icons.push_back(image);
  }
  ok = out.SaveIcon("Corvane.ico", icons) && ok;
  return ok;
}

}  // namespace

// Exits with 2 for a wrong number of arguments, 1 when a file could not be written and 0 on
// success, so a build step can stop on failure.
int main(int argc, char** argv) {
  // Drawing text needs the application object. It is made before argc is checked because Qt
  // removes its own options, such as "-platform offscreen", from the arguments.
  QGuiApplication application(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <output directory> <license.html>\n", argv[0]);
    return 2;
  }
  Writer out(QString::fromLocal8Bit(argv[1]));
  // The list is written only after all images succeeded, so a failed run does not produce a new
  // one.
  if (!PaintAll(out) || !out.WriteList(QString::fromLocal8Bit(argv[2]))) return 1;
  return 0;
}
