/*
 * Paints the program's canvas calls through a QPainter and measures texts without painting.
 * toQColor resolves palette-role colours through the given palette (or the application's) and
 * plain colours by their byte channels. QtCanvas applies the stored font, brush and pen colours on
 * each call, saving and restoring the painter where it changes pen, clip or brush. MeasureCanvas
 * keeps its own font and metrics and records each text call with its measured extent instead of
 * drawing.
 */
#include "vxQtCanvas.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>

#include "vxUi.h"

namespace vx {

QColor toQColor(kw::TColor color, const QPalette* palette) {
  if (kw::isSystemColor(color)) {
    QPalette app = QGuiApplication::palette();
    const QPalette& p = palette ? *palette : app;
    switch (color) {
      case kw::clBtnFace: return p.color(QPalette::Button);
      case kw::clWindow: return p.color(QPalette::Base);
      case kw::clWindowText: return p.color(QPalette::Text);
      case kw::clHighlight: return p.color(QPalette::Highlight);
      case kw::clHighlightText: return p.color(QPalette::HighlightedText);
      // Clears without a case here fall back to the Window role, as does any other colour whose
      // top byte is 0xFF.
      default: return p.color(QPalette::Window);
    }
  }
  return QColor(kw::redOf(color), kw::greenOf(color), kw::blueOf(color));
}

QtCanvas::QtCanvas(QPainter* painter, const QPalette* palette)
    : painter_(painter), palette_(palette), font(painter->font()) {
  // Applies the starting size (8 from CanvasState) to the painter's font, so the painter draws at
  // the canvas size from the start.
  setFontSize(size_);
}

void QtCanvas::setFontSize(int size) {
  size_ = size;
  // A size of zero or below becomes 1 point in the font, while fontSize still reports the value
  // given.
  font.setPointSize(size > 0 ? size : 1);
  painter_->setFont(font);
}

kw::TSize textExtent(const QFontMetrics& metrics, const std::string& text) {
  return kw::TSize{metrics.horizontalAdvance(toQ(text)), metrics.height()};
}

kw::TSize QtCanvas::textExtent(const std::string& text) {
  return vx::textExtent(QFontMetrics(font, painter_->device()), text);
}

void QtCanvas::textRect(const kw::TRect& clip, int x, int y, const std::string& text) {
  painter_->save();
  // Right and Bottom are exclusive, so the clip ends one pixel before them; IntersectClip keeps
  // any clip already on the painter, and restore drops the narrowed clip afterwards.
  painter_->setClipRect(QRect(QPoint(clip.Left, clip.Top), QPoint(clip.Right - 1, clip.Bottom - 1)),
                        Qt::IntersectClip);
  painter_->setFont(font);
  painter_->setPen(q(font_));
  QFontMetrics m(font, painter_->device());
  // drawText puts the baseline at the point, so adding the ascent puts the text's top at y.
  painter_->drawText(QPoint(x, y + m.ascent()), toQ(text));
  painter_->restore();
}

void QtCanvas::fillRect(const kw::TRect& r) {
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  painter_->fillRect(QRect(r.Left, r.Top, r.Right - r.Left, r.Bottom - r.Top), q(brush_));
}

void QtCanvas::frameRect(const kw::TRect& r) {
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  QColor c = q(brush_);
  int w = r.Right - r.Left, h = r.Bottom - r.Top;
  // Four one-pixel strips, e.g. a 10x4 rectangle at (0,0) fills rows 0 and 3 and columns 0 and 9,
  // all inside the rectangle.
  painter_->fillRect(QRect(r.Left, r.Top, w, 1), c);
  painter_->fillRect(QRect(r.Left, r.Bottom - 1, w, 1), c);
  painter_->fillRect(QRect(r.Left, r.Top, 1, h), c);
  painter_->fillRect(QRect(r.Right - 1, r.Top, 1, h), c);
}

void QtCanvas::drawFocusRect(const kw::TRect& r) {
  if (r.Right <= r.Left || r.Bottom <= r.Top) return;
  painter_->save();
  QPen pen(q(kw::clWindowText), 1, Qt::DotLine);
  painter_->setPen(pen);
  painter_->setBrush(Qt::NoBrush);
  // A one-pixel pen outlines one pixel beyond the width and height of a QRect, hence the -1 to
  // keep the frame inside Right and Bottom.
  painter_->drawRect(QRect(r.Left, r.Top, r.Right - r.Left - 1, r.Bottom - r.Top - 1));
  painter_->restore();
}

void QtCanvas::moveTo(int x, int y) {
  penX_ = x;
  penY_ = y;
}

void QtCanvas::lineTo(int x, int y) {
  painter_->save();
  painter_->setPen(QPen(q(pen_), 1));
  painter_->drawLine(penX_, penY_, x, y);
  painter_->restore();
  penX_ = x;
  penY_ = y;
}

MeasureCanvas::MeasureCanvas(const QFont& f, const QPaintDevice* device)
    : font(f), device_(device), metrics_(f, device) {
  // Zero differs from the 8 passed next, so the early return in setFontSize cannot skip setting
  // the font size and rebuilding the metrics.
  size_ = 0;
  setFontSize(8);
}

void MeasureCanvas::setFontSize(int size) {
  // Rebuilding the QFontMetrics is skipped when the size is unchanged.
  if (size == size_) return;
  size_ = size;
  font.setPointSize(size > 0 ? size : 1);
  metrics_ = QFontMetrics(font, device_);
}

kw::TSize MeasureCanvas::textExtent(const std::string& text) { return vx::textExtent(metrics_, text); }

void MeasureCanvas::textRect(const kw::TRect& clip, int x, int y, const std::string& text) {
  // Records the call with its extent in the current font; nothing is drawn.
  texts.push_back(Text{clip, x, y, textExtent(text), text});
}

}  // namespace vx
