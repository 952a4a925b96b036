/*
 * Implements the recording canvas. Each drawing call appends one formatted line to `ops`, texts
 * also land in `texts` with their size and clip, and pen moves only update the stored position
 * that the next lineTo starts from.
 */
#include "RecordingCanvas.h"

#include <cstdio>

namespace vxtest {

std::string RecordingCanvas::rect(const kw::TRect& r) {
  char b[80];
  std::snprintf(b, sizeof b, "[%d,%d,%d,%d]", r.Left, r.Top, r.Right, r.Bottom);
  return b;
}

std::string RecordingCanvas::color(kw::TColor c) {
  char b[16];
  // System colours print as "sys" with their low 24 bits; all others print as #RRGGBB from their
  // channels.
  if (kw::isSystemColor(c)) std::snprintf(b, sizeof b, "sys%u", c & 0xFFFFFFu);
  else std::snprintf(b, sizeof b, "#%02X%02X%02X", kw::redOf(c), kw::greenOf(c), kw::blueOf(c));
  return b;
}

kw::TSize RecordingCanvas::textExtent(const std::string& text) {
  // At size 8, "abc" measures 3 * 4 = 12 pixels wide and 8 * 3 / 2 = 12 high; the width counts
  // bytes, not characters.
  return kw::TSize{static_cast<int>(text.size()) * charWidth(size_), lineHeight(size_)};
}

void RecordingCanvas::textRect(const kw::TRect& clip, int x, int y, const std::string& text) {
  texts.push_back(Text{size_, clip, x, y, text});
  ops.push_back("text " + std::to_string(size_) + " " + rect(clip) + " " + std::to_string(x) + "," +
                std::to_string(y) + " \"" + text + "\"");
}

void RecordingCanvas::fillRect(const kw::TRect& r) { ops.push_back("fill " + rect(r) + " " + color(brush_)); }
void RecordingCanvas::frameRect(const kw::TRect& r) { ops.push_back("frame " + rect(r) + " " + color(brush_)); }
void RecordingCanvas::drawFocusRect(const kw::TRect& r) { ops.push_back("focus " + rect(r)); }

void RecordingCanvas::moveTo(int x, int y) {
  penX_ = x;
  penY_ = y;
}

// The segment runs from the last moveTo or lineTo point, which then becomes this end point, so
// consecutive calls draw a connected path.
void RecordingCanvas::lineTo(int x, int y) {
  ops.push_back("line " + std::to_string(penX_) + "," + std::to_string(penY_) + "-" + std::to_string(x) + "," +
                std::to_string(y) + " " + color(pen_));
  penX_ = x;
  penY_ = y;
}

std::vector<std::string> RecordingCanvas::textsDrawn() const {
  std::vector<std::string> v;
  for (const Text& t : texts) v.push_back(t.text);
  return v;
}

}  // namespace vxtest
