/*
 * Gives the ZOLI and PAR items their drawing, evaluation, table cells and JSON pairs. Each class's
 * two constructors decide whether an item is a reference reading or a measurement. Every method
 * then checks isReference to leave out the reference row and the ratio for reference readings. A
 * measurement's ratio stays NaN until evaluate stores referenceRatio of its value and reference,
 * so draw and fillValues show a real ratio only after evaluation; jsonPairs never writes it.
 */
#include "items/kwZoliData.h"

#include <cmath>
#include <limits>

#include "core/kwUtils.h"
#include "core/kwValues.h"

namespace verdanix {

namespace {

// Starts every ratio field and stands for a ratio that has no value.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The name line and the raw readings every ZOLI and PAR item starts with.
void drawHead(kw::TCanvas* canvas, kw::TRect& layout, const std::string& name) {
  TTavoItem::drawSpace(canvas, layout, 8);
  TTavoItem::drawCentered(canvas, layout, 10, name);
  TTavoItem::drawSpace(canvas, layout, 4);
}

// The reference row and the ratio of a measurement item.
void drawRatio(kw::TCanvas* canvas, kw::TRect& layout, float reference, float ratio) {
  TTavoItem::drawRowFloat(canvas, layout, 8, TTavoItem::kRowSplit, "Refer", reference, 1);
  TTavoItem::drawSpace(canvas, layout, 8);
  TTavoItem::drawCenteredFloat(canvas, layout, 16, ratio, 2);
}

// Goes through numberPair, so a reference whose text falls outside the JSON number grammar is
// written as null.
std::string referencePair(const JSON& json, float reference) {
  return json.separator() + json.numberPair("Ref", kw::floatToString(reference));
}

}  // namespace

// The quotient is taken in long double, then narrowed by toFloatOrNaN. Example: value 500 over
// reference 250 gives 2.0; a reference of 0 returns NaN before any division.
float referenceRatio(int value, float reference) {
  if (!std::isfinite(reference) || reference == 0.0f) return kNaN;
  return toFloatOrNaN(static_cast<long double>(value) / static_cast<long double>(reference));
}

// ---------------------------------------------------------------- ZOLI

TZOLIData::TZOLIData(int id, int tid, int angle, int value)
    : id(id), tid(tid), angle(angle), value(value), isReference(true), zoli(kNaN) {}

// Only this constructor sets reference; a reference item keeps the default 1.0, which none of the
// methods here reads for it.
TZOLIData::TZOLIData(int id, int tid, int angle, int value, float reference)
    : id(id), tid(tid), angle(angle), value(value), reference(reference), isReference(false), zoli(kNaN) {}

std::string TZOLIData::getName() { return isReference ? "ZOLI - ref" : "ZOLI"; }

// Reference items keep zoli at NaN and report nothing.
void TZOLIData::evaluate(TEvaluateEvent* sink) {
  if (isReference) return;
  zoli = referenceRatio(value, reference);
  report(sink, "ZOLI", zoli);
}

void TZOLIData::draw(kw::TCanvas* canvas, kw::TRect& layout) {
  drawHead(canvas, layout, getName());
  drawRowInt(canvas, layout, 8, kRowSplit, "Value", value);
  drawRowInt(canvas, layout, 8, kRowSplit, "ID", id);
  drawRowInt(canvas, layout, 8, kRowSplit, "TID", tid);
  drawRowInt(canvas, layout, 8, kRowSplit, "Angle", angle);
  if (!isReference) drawRatio(canvas, layout, reference, zoli);
}

// Raw readings go in for both kinds; only a measurement adds its reference and ratio as computed
// cells with precision 2.
void TZOLIData::fillValues(TMapValues& values) {
  values.setRaw("Ang", static_cast<float>(angle));
  values.setRaw("ID", static_cast<float>(id));
  values.setRaw("TID", static_cast<float>(tid));
  values.setRaw("Intensity", static_cast<float>(value));
  if (isReference) return;
  values.setComputed("Ref. Intensity", reference, 2);
  values.setComputed("Transmitance", zoli, 2);
}

// Keys go through keyOf, which drops spaces; Ref sits between TID and value only for measurements.
std::string TZOLIData::jsonPairs(JSON& json) {
  std::string out;
  out += json.separator() + json.intPair("Ang", angle);
  out += json.separator() + json.intPair("ID", id);
  out += json.separator() + json.intPair("TID", tid);
  if (!isReference) out += referencePair(json, reference);
  out += json.separator() + json.intPair("value", value);
  return out;
}

// ---------------------------------------------------------------- PAR (record 64)

TPARData::TPARData(int id, int tid, int value) : id(id), tid(tid), value(value) {}

std::string TPARData::getName() { return "PAR"; }

// A plain PAR reading has nothing to compute and reports nothing.
void TPARData::evaluate(TEvaluateEvent*) {}

void TPARData::draw(kw::TCanvas* canvas, kw::TRect& layout) {
  drawHead(canvas, layout, "PAR");
  drawCenteredInt(canvas, layout, 16, value);
}

// The single cell is named PAR, the same key TPAR2Data uses for a measurement's raw reading.
void TPARData::fillValues(TMapValues& values) { values.set("PAR", TValue(static_cast<float>(value), 2, false)); }

std::string TPARData::jsonPairs(JSON& json) { return json.separator() + json.intPair("value", value); }

// ---------------------------------------------------------------- PAR (records 65, 66)

TPAR2Data::TPAR2Data(int id, int tid, int value) : TPARData(id, tid, value), isReference(true), ratio(kNaN) {}

TPAR2Data::TPAR2Data(int id, int tid, int value, float reference)
    : TPARData(id, tid, value), reference(reference), isReference(false), ratio(kNaN) {}

std::string TPAR2Data::getName() { return isReference ? "PAR - ref" : "PAR"; }

void TPAR2Data::evaluate(TEvaluateEvent* sink) {
  if (isReference) return;
  ratio = referenceRatio(value, reference);
  report(sink, "PAR", ratio);
}

void TPAR2Data::draw(kw::TCanvas* canvas, kw::TRect& layout) {
  drawHead(canvas, layout, getName());
  drawRowInt(canvas, layout, 8, kRowSplit, "Value", value);
  drawRowInt(canvas, layout, 8, kRowSplit, "ID", id);
  drawRowInt(canvas, layout, 8, kRowSplit, "TID", tid);
  if (!isReference) drawRatio(canvas, layout, reference, ratio);
}

// The raw reading's key is getName, so a reference item files it under "PAR - ref", the name under
// which a measurement files its computed reference; a union of cells by name puts both in one
// column.
void TPAR2Data::fillValues(TMapValues& values) {
  values.setRaw("ID", static_cast<float>(id));
  values.setRaw("TID", static_cast<float>(tid));
  values.setRaw(getName(), static_cast<float>(value));
  if (isReference) return;
  values.setComputed("PAR - ref", reference, 2);
  values.setComputed("Transmitance", ratio, 2);
}

std::string TPAR2Data::jsonPairs(JSON& json) {
  std::string out;
  out += json.separator() + json.intPair("ID", id);
  out += json.separator() + json.intPair("TID", tid);
  if (!isReference) out += referencePair(json, reference);
  out += json.separator() + json.intPair("value", value);
  return out;
}

}  // namespace verdanix
