#pragma once
// The drawing surface the measurement items and the record grid paint on. Texts are
// Windows-1252 bytes; coordinates are pixels. The GUI provides one over a QPainter
// (platform/qt/vxQtCanvas.h); tests use a recorder with fixed metrics.
#include <cstdint>
#include <string>

#include "vxGeometry.h"

namespace kw {

// 0x00BBGGRR for plain colours. Colours with the top byte 0xFF name a role of the system
// palette (button face, window background ...), which the canvas resolves.
using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;

constexpr TColor clBtnFace = 0xFF000001;
constexpr TColor clWindow = 0xFF000002;
constexpr TColor clWindowText = 0xFF000003;
constexpr TColor clHighlight = 0xFF000004;
constexpr TColor clHighlightText = 0xFF000005;

constexpr bool isSystemColor(TColor c) { return (c >> 24) == 0xFF; }
constexpr TColor rgbColor(int r, int g, int b) {
  return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int redOf(TColor c) { return static_cast<int>(c & 0xFF); }
constexpr int greenOf(TColor c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int blueOf(TColor c) { return static_cast<int>((c >> 16) & 0xFF); }

struct TSize {
  int cx = 0, cy = 0;
  bool operator==(const TSize&) const = default;
};

class TCanvas {
public:
  virtual ~TCanvas() = default;

  // Font height in points; the font family is the canvas's own.
  virtual void setFontSize(int size) = 0;
  virtual int fontSize() const = 0;
  virtual void setFontColor(TColor color) = 0;
  virtual TColor fontColor() const = 0;
  // Width and height of a text in the current font (the height also for an empty text).
  virtual TSize textExtent(const std::string& text) = 0;
  // Draws a text with its top-left corner at (x, y), clipped to the rectangle, on a
  // transparent background.
  virtual void textRect(const TRect& clip, int x, int y, const std::string& text) = 0;

  // The brush fills and frames rectangles.
  virtual void setBrushColor(TColor color) = 0;
  virtual TColor brushColor() const = 0;
  // Fills Left..Right-1 x Top..Bottom-1 with the brush.
  virtual void fillRect(const TRect& rect) = 0;
  // A one-pixel frame just inside the rectangle, in the brush colour.
  virtual void frameRect(const TRect& rect) = 0;
  // The dotted rectangle that marks the focused cell.
  virtual void drawFocusRect(const TRect& rect) = 0;

  // The pen draws lines.
  virtual void setPenColor(TColor color) = 0;
  virtual TColor penColor() const = 0;
  virtual void moveTo(int x, int y) = 0;
  virtual void lineTo(int x, int y) = 0;
};

}  // namespace kw
