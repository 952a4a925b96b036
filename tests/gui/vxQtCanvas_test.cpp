/*
 * Tests vx::QtCanvas drawing through a QPainter onto a white QImage, checking fills, frames,
 * lines, focus rectangles and clipped text pixel by pixel. The canvas is scoped, or the painter
 * ended, before pixels are read. kw::TRect is given as Left, Top, Right, Bottom: TRect{10, 10, 20,
 * 20} fills columns and rows 10 to 19, and edge 20 stays white.
 */
#include "vxQtCanvas.h"
#include "vxUi.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

namespace {
// Whether any pixel inside the rectangle differs from white.
bool inked(const QImage& img, QRect r) {
  // QRect's right() and bottom() are inclusive (left + width - 1), so both loops use <=.
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x)
      if (img.pixelColor(x, y) != QColor(Qt::white)) return true;
  return false;
}
}  // namespace

TEST(QtCanvas, FillFrameAndColours) {
  QImage img(60, 40, QImage::Format_RGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    vx::QtCanvas c(&p);
    c.setBrushColor(kw::clRed);
    c.fillRect(kw::TRect{10, 10, 20, 20});
    c.setBrushColor(kw::clBlue);
    c.frameRect(kw::TRect{30, 10, 40, 20});
    EXPECT_EQ(c.brushColor(), kw::clBlue);
  }
  EXPECT_EQ(img.pixelColor(10, 10), QColor(255, 0, 0));
  EXPECT_EQ(img.pixelColor(19, 19), QColor(255, 0, 0));
  EXPECT_EQ(img.pixelColor(20, 20), QColor(Qt::white));  // Right and Bottom lie outside
  // Column 30, the left edge, and column 39, which is Right 40 minus one, carry the blue frame.
  EXPECT_EQ(img.pixelColor(30, 15), QColor(0, 0, 255));
  EXPECT_EQ(img.pixelColor(39, 19), QColor(0, 0, 255));
  EXPECT_EQ(img.pixelColor(35, 15), QColor(Qt::white));  // a frame leaves the inside alone
}

TEST(QtCanvas, TextExtentFollowsFontSizeAndTextStaysInItsClip) {
  QImage img(200, 60, QImage::Format_RGB32);
  img.fill(Qt::white);
  QPainter p(&img);
  vx::QtCanvas c(&p);
  c.setFontColor(kw::clBlack);
  c.setFontSize(8);
  kw::TSize small = c.textExtent("HHHH");
  c.setFontSize(16);
  kw::TSize large = c.textExtent("HHHH");
  EXPECT_GT(small.cx, 0);
  EXPECT_GT(large.cx, small.cx);
  EXPECT_GT(large.cy, small.cy);
  EXPECT_GT(c.textExtent("").cy, 0);
  // a Windows-1252 byte is one character, not a broken UTF-8 sequence
  EXPECT_EQ(vx::toQ("25 \xB0""C"), QString::fromUtf8("25 \u00B0C"));
  c.setFontSize(10);
  // Ten capitals drawn from x=5 are meant to overrun the 30 by 30 rectangle. Clear pixels from
  // x=31 show that the clip held.
  c.textRect(kw::TRect{0, 0, 30, 30}, 5, 5, "HHHHHHHHHH");
  p.end();
  EXPECT_TRUE(inked(img, QRect(0, 0, 30, 30)));
  EXPECT_FALSE(inked(img, QRect(31, 0, 100, 60)));
}

TEST(QtCanvas, LinesAndFocusRectangleStayOnTheirPixels) {
  QImage img(40, 40, QImage::Format_RGB32);
  img.fill(Qt::white);
  {
    QPainter p(&img);
    vx::QtCanvas c(&p);
    c.setPenColor(kw::clGreen);
    c.moveTo(0, 5);
    c.lineTo(39, 5);
    c.drawFocusRect(kw::TRect{10, 10, 30, 30});
  }
  // clGreen paints as (0, 128, 0). The one-pixel pen leaves row 6 white.
  EXPECT_EQ(img.pixelColor(20, 5), QColor(0, 128, 0));
  EXPECT_EQ(img.pixelColor(20, 6), QColor(Qt::white));
  EXPECT_TRUE(inked(img, QRect(10, 10, 20, 1)));
  EXPECT_FALSE(inked(img, QRect(12, 12, 16, 16)));  // only the outline
  EXPECT_FALSE(inked(img, QRect(30, 10, 10, 30)));  // nothing at or past Right
}
