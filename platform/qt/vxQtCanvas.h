#pragma once
// The program's canvas over a QPainter: what the grid and the measurement items draw on.
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <string>
#include <vector>

#include "vxCanvas.h"

class QPaintDevice;
class QPainter;
class QPalette;

namespace vx {

// The Qt colour of a canvas colour; palette roles come from the given palette (the
// application's when null).
QColor toQColor(kw::TColor color, const QPalette* palette = nullptr);

// The colours and the font size every canvas of the windows keeps.
class CanvasState : public kw::TCanvas {
public:
  int fontSize() const override { return size_; }
  void setFontColor(kw::TColor c) override { font_ = c; }
  kw::TColor fontColor() const override { return font_; }
  void setBrushColor(kw::TColor c) override { brush_ = c; }
  kw::TColor brushColor() const override { return brush_; }
  void setPenColor(kw::TColor c) override { pen_ = c; }
  kw::TColor penColor() const override { return pen_; }

protected:
  int size_ = 8;
  kw::TColor font_ = kw::clWindowText, brush_ = kw::clWindow, pen_ = kw::clBlack;
};

class QtCanvas : public CanvasState {
public:
  // The painter must outlive the canvas; its font family is kept, the size set per call.
  explicit QtCanvas(QPainter* painter, const QPalette* palette = nullptr);

  void setFontSize(int size) override;
  kw::TSize textExtent(const std::string& text) override;
  void textRect(const kw::TRect& clip, int x, int y, const std::string& text) override;
  void fillRect(const kw::TRect& r) override;
  void frameRect(const kw::TRect& r) override;
  void drawFocusRect(const kw::TRect& r) override;
  void moveTo(int x, int y) override;
  void lineTo(int x, int y) override;

  QPainter* painter() const { return painter_; }

private:
  QColor q(kw::TColor c) const { return toQColor(c, palette_); }

  QPainter* painter_;
  const QPalette* palette_;
  QFont font;
  int penX_ = 0, penY_ = 0;
};

// A canvas that draws nothing: it measures texts as a QtCanvas painting on the given device
// with the given font would, and keeps where each text would go, so that the room of a cell
// can be fitted to what is drawn in it.
class MeasureCanvas : public CanvasState {
public:
  struct Text {
    kw::TRect clip;
    int x = 0, y = 0;
    kw::TSize size;
    std::string text;
  };

  // The device gives the resolution; it must outlive the canvas.
  MeasureCanvas(const QFont& font, const QPaintDevice* device);

  void setFontSize(int size) override;
  kw::TSize textExtent(const std::string& text) override;
  void textRect(const kw::TRect& clip, int x, int y, const std::string& text) override;
  void fillRect(const kw::TRect&) override {}
  void frameRect(const kw::TRect&) override {}
  void drawFocusRect(const kw::TRect&) override {}
  void moveTo(int, int) override {}
  void lineTo(int, int) override {}

  // The texts "drawn" since the last clear.
  std::vector<Text> texts;
  void clear() { texts.clear(); }

private:
  QFont font;
  const QPaintDevice* device_;
  QFontMetrics metrics_;
};

// The extent of a text in the given metrics, as every canvas of the program measures it.
kw::TSize textExtent(const QFontMetrics& metrics, const std::string& text);

}  // namespace vx
