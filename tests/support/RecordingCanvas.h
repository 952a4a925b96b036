#pragma once
// A canvas that records what is drawn on it, with fixed metrics: at font size s a text is
// s/2 pixels wide per byte (at least 1) and s*3/2 pixels high (also when empty).
#include <string>
#include <vector>

#include "vxCanvas.h"

namespace vxtest {

class RecordingCanvas : public kw::TCanvas {
public:
  struct Text {
    int size = 0;
    kw::TRect clip;
    int x = 0, y = 0;
    std::string text;
  };

  static int charWidth(int size) { return size / 2 > 0 ? size / 2 : 1; }
  static int lineHeight(int size) { return size * 3 / 2; }

  void setFontSize(int size) override { size_ = size; }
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

  // Every drawing call as one line:
  //   text S [L,T,R,B] X,Y "TEXT" | fill [L,T,R,B] #RRGGBB | frame [..] #.. | focus [..]
  //   line X,Y-X,Y #..
  std::vector<std::string> ops;
  std::vector<Text> texts;
  // Just the texts drawn, in order.
  std::vector<std::string> textsDrawn() const;
  void clear() { ops.clear(); texts.clear(); }

  static std::string rect(const kw::TRect& r);
  static std::string color(kw::TColor c);

private:
  int size_ = 8;
  kw::TColor font_ = kw::clBlack, brush_ = kw::clWhite, pen_ = kw::clBlack;
  int penX_ = 0, penY_ = 0;
};

}  // namespace vxtest
