#pragma once
// The program's canvas over a QPainter: what the grid and the measurement items draw on.
#include <QColor>
#include <QFont>

#include "vxCanvas.h"

class QPainter;
class QPalette;

namespace vx {

// The Qt colour of a canvas colour; palette roles come from the given palette (the
// application's when null).
QColor toQColor(kw::TColor color, const QPalette* palette = nullptr);

class QtCanvas : public kw::TCanvas {
public:
  // The painter must outlive the canvas; its font family is kept, the size set per call.
  explicit QtCanvas(QPainter* painter, const QPalette* palette = nullptr);

  void setFontSize(int size) override;
  int fontSize() const override { return size_; }
  void setFontColor(kw::TColor c) override { font_ = c; }
  kw::TColor fontColor() const override { return font_; }
  kw::TSize textExtent(const std::string& text) override;
  void textRect(const kw::TRect& clip, int x, int y, const std::string& text) override;
  void setBrushColor(kw::TColor c) override { brush_ = c; }
  kw::TColor brushColor() const override { return brush_; }
  void fillRect(const kw::TRect& r) override;
  void frameRect(const kw::TRect& r) override;
  void drawFocusRect(const kw::TRect& r) override;
  void setPenColor(kw::TColor c) override { pen_ = c; }
  kw::TColor penColor() const override { return pen_; }
  void moveTo(int x, int y) override;
  void lineTo(int x, int y) override;

  QPainter* painter() const { return painter_; }

private:
  QColor q(kw::TColor c) const { return toQColor(c, palette_); }

  QPainter* painter_;
  const QPalette* palette_;
  QFont font;
  int size_ = 8;
  kw::TColor font_ = kw::clWindowText, brush_ = kw::clWindow, pen_ = kw::clBlack;
  int penX_ = 0, penY_ = 0;
};

}  // namespace vx
