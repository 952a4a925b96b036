/*
 * Shared drawing and reporting helpers for measurement items, and the dataset that groups items of
 * one measurement. Every draw helper takes a layout rectangle whose Top moves down as rows are
 * written and whose Bottom moves up for the colour band. Once Top reaches Bottom, drawOverflow
 * writes the "more" text just below the area and the row is left out. TTavoDataset passes one
 * layout through all its items in order, evaluates each item, and writes JSON and value tables as
 * the time, then the items' pairs, then the description.
 */
#include "items/kwTavoData.h"

#include <cmath>
#include <exception>

namespace verdanix {

using kw::TCanvas;
using kw::TRect;

// ---------------------------------------------------------------- item

void TTavoItem::report(TEvaluateEvent* sink, const std::string& name, float value) {
  if (sink && sink->onValue) sink->onValue(sink->dataset, name, value);
}

void TTavoItem::drawSpace(TCanvas* canvas, TRect& layout, int size) {
  canvas->setFontSize(size);
  // Takes up the height of the "more" line at the given size without drawing it, so a list keeps
  // the same start whether or not that line is shown.
  layout.Top += canvas->textExtent(kMoreText).cy;
}

bool TTavoItem::drawOverflow(TCanvas* canvas, TRect& layout) {
  // Returns true once the layout is full; callers then draw nothing and leave Top where it is.
  if (layout.Top < layout.Bottom) return false;
  canvas->setFontSize(8);
  kw::TSize e = canvas->textExtent(kMoreText);
  TRect band{layout.Left, layout.Bottom, layout.Right, layout.Bottom + e.cy};
  // Centered by width: Left 0, Right 200 and text 60 wide put the text at x = 70.
  canvas->textRect(band, layout.Left + (layout.Right - layout.Left - e.cx) / 2, layout.Bottom, kMoreText);
  return true;
}

void TTavoItem::drawCentered(TCanvas* canvas, TRect& layout, int size, const std::string& text) {
  if (drawOverflow(canvas, layout)) return;
  canvas->setFontSize(size);
  kw::TSize e = canvas->textExtent(text);
  TRect band{layout.Left, layout.Top, layout.Right, layout.Top + e.cy};
  canvas->textRect(band, layout.Left + (layout.Right - layout.Left - e.cx) / 2, layout.Top, text);
  layout.Top += e.cy;
}

void TTavoItem::drawCenteredInt(TCanvas* canvas, TRect& layout, int size, int value) {
  drawCentered(canvas, layout, size, std::to_string(value));
}

void TTavoItem::drawCenteredFloat(TCanvas* canvas, TRect& layout, int size, float value, int decimals) {
  drawCentered(canvas, layout, size, formatFixed(value, decimals));
}

void TTavoItem::drawCenteredFloatUnit(TCanvas* canvas, TRect& layout, int size, float value, int decimals,
                                      const std::string& unit) {
  drawCentered(canvas, layout, size, formatFixed(value, decimals) + " " + unit);
}

void TTavoItem::drawRow(TCanvas* canvas, TRect& layout, int size, float split, const std::string& label,
                        const std::string& value) {
  if (drawOverflow(canvas, layout)) return;
  canvas->setFontSize(size);
  // Every row takes the height of "HH" at the chosen size, whatever text it holds.
  int h = canvas->textExtent("HH").cy;
  // In double precision: 10 + 120 * 0.64999998f is 87.99999..., so the column starts at 87.
  double at = layout.Left + static_cast<double>(layout.Right - layout.Left) * static_cast<double>(split);
  // Converting a non-finite or out-of-range double to int is undefined behaviour, so such a split
  // falls back to the left edge.
  int x = std::isfinite(at) && at > -2e9 && at < 2e9 ? static_cast<int>(at) : layout.Left;
  // The label is clipped to the left column and the value starts at x; both are indented 8 pixels.
  canvas->textRect(TRect{layout.Left, layout.Top, x, layout.Top + h}, layout.Left + 8, layout.Top, label);
  canvas->textRect(TRect{x, layout.Top, layout.Right, layout.Top + h}, x + 8, layout.Top, value);
  layout.Top += h;
}

void TTavoItem::drawRowInt(TCanvas* canvas, TRect& layout, int size, float split, const std::string& label,
                           int value) {
  drawRow(canvas, layout, size, split, label, std::to_string(value));
}

void TTavoItem::drawRowFloat(TCanvas* canvas, TRect& layout, int size, float split, const std::string& label,
                             float value, int decimals) {
  drawRow(canvas, layout, size, split, label, formatFixed(value, decimals));
}

void TTavoItem::drawColourBand(TCanvas* canvas, TRect& layout, kw::TColor colour) {
  TRect r = layout;
  // The band uses the bottom 20 pixels of the layout; it is framed twice with a black brush and
  // then filled with the item's colour.
  r.Top = r.Bottom - 20;
  kw::shrinkRect(r);
  kw::TColor old = canvas->brushColor();
  canvas->setBrushColor(kw::clBlack);
  kw::shrinkRect(r);
  canvas->frameRect(r);
  kw::shrinkRect(r);
  canvas->frameRect(r);
  canvas->setBrushColor(colour);
  kw::shrinkRect(r);
  canvas->fillRect(r);
  // The caller's brush colour is restored so later drawing is not affected.
  canvas->setBrushColor(old);
  // Bottom moves up 40, twice the band's height; with Bottom 500 the next item stops at 460.
  layout.Bottom -= 40;
}

void TTavoItem::drawMore(TCanvas* canvas, TRect& layout) { drawCentered(canvas, layout, 8, kMoreText); }

// ---------------------------------------------------------------- dataset

TTavoDataset::TTavoDataset(const TVerdanixTime* time, TDescription* description)
    : time(time ? *time : TVerdanixTime{}), description(description) {}

// The dataset owns its description and deletes it here.
TTavoDataset::~TTavoDataset() { delete description; }

void TTavoDataset::add(TTavoItem* item) {
  // Null items are ignored, so every stored item can be called without a check.
  if (item) items.push_back(item);
}

// The dataset is named after its first item, and an empty dataset has an empty name.
std::string TTavoDataset::getName() { return items.empty() ? std::string() : items.front()->getName(); }

std::string TTavoDataset::getDescription() const {
  return description ? description->getText() : std::string();
}

void TTavoDataset::setDescription(const std::string& text) {
  if (description) description->setText(text);
}

void TTavoDataset::draw(TCanvas* canvas, const TRect& cell) {
  TRect layout = cell;
  // All items share one layout copy, so each one draws below the rows of the one before.
  for (TTavoItem* item : items) item->draw(canvas, layout);
}

void TTavoDataset::evaluate(TEvaluateEvent* sink) {
  // Every item is evaluated even when an earlier one throws; only the first exception is rethrown,
  // after the loop.
  std::exception_ptr first;
  for (TTavoItem* item : items) {
    try {
      item->evaluate(sink);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

std::string TTavoDataset::toJson(JSON& json) {
  // An item that cannot write itself leaves the writer's indentation as it found it, so the
  // caller can leave this measurement out and go on with the next.
  JSON saved = json;
  try {
    std::string name = JSON::keyOf(getName());
    std::string s = json.beginObject();
    s += json.stringPair("type", name);
    s += json.separator();
    s += json.textPair("time", formatDeviceTime(time));
    for (TTavoItem* item : items) s += item->jsonPairs(json);
    s += json.separator();
    s += json.textPair("description", getDescription());
    s += json.endObject();
    return s;
  } catch (...) {
    json = saved;
    throw;
  }
}

void TTavoDataset::fillValues(TMapValues& values) {
  // The time and id cells come before the items' cells, and the description comes last.
  values.setText("time", formatDeviceTime(time));
  values.setText("id", getName());
  for (TTavoItem* item : items) item->fillValues(values);
  values.setText("description", getDescription());
}

}  // namespace verdanix
