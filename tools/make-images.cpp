// Draws the program's pictures into resources/Image (run by hand: the PNGs are committed).
//   cmake --build build --target vximages && build/vximages resources/Image
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

namespace {

// Draws a filled leaf symmetric about a vertical axis through centre: two cubic curves run from
// the top point (size above centre) to the bottom point (size below) and back, bulging about
// 0.9*size sideways. The midrib then runs past the bottom tip to 1.3*size below centre, forming a
// stem. For example, size 90 at (210,120) spans y 30..210 and the stem ends at y 237.
void leaf(QPainter& p, QPointF centre, double size, QColor colour) {
  QPainterPath path;
  path.moveTo(centre.x(), centre.y() - size);
  path.cubicTo(centre.x() + size * 0.9, centre.y() - size * 0.5, centre.x() + size * 0.6,
               centre.y() + size * 0.7, centre.x(), centre.y() + size);
  path.cubicTo(centre.x() - size * 0.6, centre.y() + size * 0.7, centre.x() - size * 0.9,
               centre.y() - size * 0.5, centre.x(), centre.y() - size);
  // The outline is a darker shade of the fill at width 2, and the caller's pen and brush stay
  // changed afterwards.
  p.setPen(QPen(colour.darker(140), 2));
  p.setBrush(colour);
  p.drawPath(path);
  p.drawLine(QPointF(centre.x(), centre.y() - size * 0.8), QPointF(centre.x(), centre.y() + size * 1.3));
}

QImage background() {
  QImage img(420, 300, QImage::Format_ARGB32);
  // ARGB32 images start with undefined pixels, so each transparent image is cleared first; about()
  // skips this because its fillRect covers every pixel.
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // An alpha of 200 keeps the leaf partly see-through.
  leaf(p, {210, 120}, 90, QColor(90, 170, 80, 200));
  QFont f("DejaVu Sans");
  f.setPixelSize(36);
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor(40, 90, 40));
  // The text box covers y 240..290, just below the stem tip at y 237.
  p.drawText(QRect(0, 240, 420, 50), Qt::AlignCenter, "Verdanix");
  return img;
}

QImage about() {
  QImage img(240, 240, QImage::Format_ARGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient g(0, 0, 0, 240);
  g.setColorAt(0, QColor(235, 248, 230));
  g.setColorAt(1, QColor(170, 215, 160));
  p.fillRect(img.rect(), g);
  leaf(p, {120, 110}, 80, QColor(70, 150, 60));
  return img;
}

// Draws a rounded device body with a dark display of fixed text, one large and two small buttons,
// and the given label in a band at y 290..320 inside a body that ends at y 340.
QImage instrument(const QString& label) {
  QImage img(260, 360, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(50, 50, 60), 3));
  p.setBrush(QColor(225, 228, 232));
  p.drawRoundedRect(QRectF(40, 20, 180, 320), 30, 30);
  p.setBrush(QColor(30, 60, 40));
  p.drawRoundedRect(QRectF(65, 50, 130, 90), 8, 8);
  p.setPen(QColor(150, 240, 150));
  QFont f("DejaVu Sans Mono");
  f.setPixelSize(14);
  p.setFont(f);
  p.drawText(QRectF(65, 50, 130, 90), Qt::AlignCenter, "Fv/Fm\n0.812");
  p.setPen(QPen(QColor(50, 50, 60), 2));
  p.setBrush(QColor(90, 160, 90));
  p.drawEllipse(QPointF(130, 200), 28, 28);
  p.setBrush(QColor(180, 185, 190));
  p.drawEllipse(QPointF(85, 260), 14, 14);
  p.drawEllipse(QPointF(175, 260), 14, 14);
  // Reuses the 14-pixel font and changes only its family and weight.
  f.setFamily("DejaVu Sans");
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor(40, 90, 40));
  p.drawText(QRectF(40, 290, 180, 30), Qt::AlignCenter, label);
  return img;
}

// Tool-button glyphs, 32 x 32.
QImage glyph(const QString& kind) {
  QImage img(32, 32, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(40, 90, 40), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  // Any kind other than the three named ones falls to the last branch, a page with a
  // right-pointing arrow; main reaches it with "Export".
  if (kind == "Download") {
    p.setBrush(QColor(225, 228, 232));
    p.drawRoundedRect(QRectF(9, 3, 14, 20), 3, 3);
    p.drawLine(QPointF(16, 14), QPointF(16, 29));
    p.drawLine(QPointF(10, 23), QPointF(16, 29));
    p.drawLine(QPointF(22, 23), QPointF(16, 29));
  } else if (kind == "Load") {
    p.setBrush(QColor(240, 210, 120));
    QPolygonF folder({{3, 8}, {12, 8}, {15, 11}, {29, 11}, {29, 27}, {3, 27}});
    p.drawPolygon(folder);
  } else if (kind == "Save") {
    p.setBrush(QColor(120, 160, 220));
    p.drawRoundedRect(QRectF(4, 4, 24, 24), 3, 3);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9, 4, 14, 9));
    p.drawRect(QRectF(8, 18, 16, 10));
  } else {
    p.setBrush(Qt::white);
    p.drawRect(QRectF(5, 3, 16, 24));
    p.drawLine(QPointF(9, 10), QPointF(17, 10));
    p.drawLine(QPointF(9, 15), QPointF(17, 15));
    p.drawLine(QPointF(18, 21), QPointF(29, 21));
    p.drawLine(QPointF(25, 17), QPointF(29, 21));
    p.drawLine(QPointF(25, 25), QPointF(29, 21));
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  // The platform is set before QGuiApplication is built, so the tool runs without a display while
  // fonts still render.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QString dir = argc > 1 ? QString(argv[1]) : QString("resources/Image");
  // Here && short-circuits, so about.png is not written if backgroundAll.png fails.
  bool ok = background().save(dir + "/backgroundAll.png") && about().save(dir + "/about.png");
  for (const char* kind : {"Download", "Load", "Save", "Export"})
    ok = glyph(kind).save(dir + "/bt" + kind + ".png") && ok;
  // Each argument after the directory becomes both an instrument label and its file name; with
  // none, one default image is drawn. Any failed save gives exit status 1.
  for (int i = 2; i < argc; ++i) ok = instrument(argv[i]).save(dir + "/" + argv[i] + ".png") && ok;
  if (argc <= 2) ok = instrument("Verdanix").save(dir + "/Verdanix.png") && ok;
  return ok ? 0 : 1;
}
