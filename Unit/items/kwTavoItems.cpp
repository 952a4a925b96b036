/*
 * Implements the single-value measurement items. Each evaluate derives a result from the raw
 * readings given at construction, stores it in a field and passes it to the sink through report.
 * draw and fillValues then show that stored field, so they reflect the last evaluate; before it
 * runs they show the field's initial 0. jsonPairs mostly carries the raw readings and names, not
 * the computed results, so the JSON can be evaluated again. The anonymous helpers give every
 * quotient the same NaN rule and most items the same heading and row layout.
 */
#include "items/kwTavoItems.h"

#include <cmath>
#include <limits>

namespace verdanix {

using kw::TCanvas;
using kw::TRect;

namespace {
// The value a result takes when its formula has none, for example a zero denominator.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A quotient of two readings, computed in extended precision and kept as a float.
float quotient(int numerator, int denominator) {
  // Returning here avoids a division by zero. An int converts exactly to long double, so the only
  // rounding is the narrowing of the quotient to float, for example 3 / 4 gives 0.75.
  if (denominator == 0) return kNaN;
  return toFloatOrNaN(static_cast<long double>(numerator) / static_cast<long double>(denominator));
}

// The common head of an item's drawing: a gap, the name, a smaller gap.
void drawHead(TCanvas* c, TRect& r, const std::string& name) {
  // Every item except TNData starts its drawing with this heading: gap 8, the name at size 10,
  // then gap 4.
  TTavoItem::drawSpace(c, r, 8);
  TTavoItem::drawCentered(c, r, 10, name);
  TTavoItem::drawSpace(c, r, 4);
}

// Only int readings go through this row; float values call drawRowFloat directly.
void row(TCanvas* c, TRect& r, const std::string& label, int value) {
  TTavoItem::drawRowInt(c, r, 8, TTavoItem::kRowSplit, label, value);
}
}  // namespace

// ---------------------------------------------------------------- Fo, Ft

void TFoData::evaluate(TEvaluateEvent* sink) {
  // Fo is the flash reading less the background, for example flash 1200 and backgr 200 give 1000.
  fo = wrapSub(flash, backgr);
  report(sink, "Fo", static_cast<float>(fo));
}

void TFoData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "Fo");
  // This shows the stored fo, which stays 0 until evaluate has run.
  drawCenteredInt(c, r, 16, fo);
  drawSpace(c, r, 8);
  row(c, r, "Backgr", backgr);
  row(c, r, "Flash", flash);
}

// The export takes the stored result, so call evaluate first.
void TFoData::fillValues(TMapValues& v) {
  v.setRaw("Backgr", static_cast<float>(backgr));
  v.setRaw("Flash", static_cast<float>(flash));
  v.setRaw("Fo", static_cast<float>(fo));
}

std::string TFoData::jsonPairs(JSON& j) {
  // Only the two readings are written; Fo is computed again from them.
  return j.separator() + j.intPair("Backgr", backgr) + j.separator() + j.intPair("Flash", flash);
}

void TFtData::evaluate(TEvaluateEvent* sink) {
  ft = wrapSub(flash, backgr);
  report(sink, "Ft", static_cast<float>(ft));
}

void TFtData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "Ft");
  drawCenteredInt(c, r, 16, ft);
  drawSpace(c, r, 8);
  row(c, r, "Backgr", backgr);
  row(c, r, "Flash", flash);
}

void TFtData::fillValues(TMapValues& v) {
  v.setRaw("Backgr", static_cast<float>(backgr));
  v.setRaw("Flash", static_cast<float>(flash));
  v.setRaw("Ft", static_cast<float>(ft));
}

std::string TFtData::jsonPairs(JSON& j) {
  return j.separator() + j.intPair("Backgr", backgr) + j.separator() + j.intPair("Flash", flash);
}

// ---------------------------------------------------------------- Qy

void TQyData::evaluate(TEvaluateEvent* sink) {
  int fo = wrapSub(foFlash, foBackgr);
  int fm = wrapSub(fmFlash, fmBackgr);
  int fv = wrapSub(fm, fo);
  // For example Fo 300 (400 - 100) and Fm 1000 (1100 - 100) give Fv 700 and Qy 0.7. When Fm or Fv
  // is not positive, Qy is 0 rather than NaN, unlike RZI.
  qy = fm > 0 && fv > 0 ? quotient(fv, fm) : 0.0f;
  report(sink, "Qy", qy);
}

void TQyData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "Qy");
  drawCenteredFloat(c, r, 16, qy, 2);
  drawSpace(c, r, 8);
  row(c, r, "Fo Backgr", foBackgr);
  row(c, r, "Fo Flash", foFlash);
  drawSpace(c, r, 8);
  row(c, r, "Fm Backgr", fmBackgr);
  row(c, r, "Fm Flash", fmFlash);
}

void TQyData::fillValues(TMapValues& v) {
  v.setRaw("Fo Backgr", static_cast<float>(foBackgr));
  v.setRaw("Fo Flash", static_cast<float>(foFlash));
  v.setRaw("Fm Backgr", static_cast<float>(fmBackgr));
  v.setRaw("Fm Flash", static_cast<float>(fmFlash));
  v.setComputed("Qy", qy, 2);
}

std::string TQyData::jsonPairs(JSON& j) {
  return j.separator() + j.intPair("Fo Backgr", foBackgr) + j.separator() + j.intPair("Fo Flash", foFlash) +
         j.separator() + j.intPair("Fm Backgr", fmBackgr) + j.separator() + j.intPair("Fm Flash", fmFlash);
}

// ---------------------------------------------------------------- RZI

std::string TRZIData::riskText() const {
  // Classes 1 to 3 have names; any other number, 0 included, gives "UNKNOWN".
  switch (riskClass) {
    case 1: return "LOW";
    case 2: return "HIGH";
    case 3: return "FAIL";
    default: return "UNKNOWN";
  }
}

void TRZIData::evaluate(TEvaluateEvent* sink) {
  fv = wrapSub(fm, fo);
  // No guard here: Fm 0 gives NaN through quotient, and Fo above Fm gives a negative Qy.
  qy = quotient(fv, fm);
  report(sink, "Fv", static_cast<float>(fv));
  report(sink, "Qy", qy);
}

void TRZIData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "RZI");
  row(c, r, "rzi", rzi);
  row(c, r, "Fo", fo);
  row(c, r, "Fm", fm);
  row(c, r, "Fv", fv);
  // Qy is a float, so it cannot go through the int helper row.
  drawRowFloat(c, r, 8, kRowSplit, "Qy", qy, 2);
  drawSpace(c, r, 8);
  drawCentered(c, r, 16, riskText());
}

void TRZIData::fillValues(TMapValues& v) {
  v.setRaw("rzi", static_cast<float>(rzi));
  v.setRaw("Fo", static_cast<float>(fo));
  v.setRaw("Fm", static_cast<float>(fm));
  v.setComputed("Qy", qy, 2);
  v.setText("risk", riskText());
}

std::string TRZIData::jsonPairs(JSON& j) {
  // The risk is written as its text, not as the class number.
  return j.separator() + j.intPair("rzi", rzi) + j.separator() + j.intPair("Fo", fo) + j.separator() +
         j.intPair("Fm", fm) + j.separator() + j.textPair("risk", riskText());
}

// ---------------------------------------------------------------- PRI, NDVI, four LEDs

void TPRIData::evaluate(TEvaluateEvent* sink) {
  // For example led525 600 and led592 400 give 200 / 1000 = 0.2. Two zero readings give NaN.
  pri = quotient(wrapSub(led525, led592), wrapAdd(led525, led592));
  report(sink, "PRI", pri);
}

void TPRIData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "PRI");
  drawCenteredFloat(c, r, 16, pri, 4);
  drawSpace(c, r, 8);
  row(c, r, "525 [nm]", led525);
  row(c, r, "592 [nm]", led592);
}

void TPRIData::fillValues(TMapValues& v) {
  v.setRaw("525 [nm]", static_cast<float>(led525));
  v.setRaw("592 [nm]", static_cast<float>(led592));
  v.setComputed("PRI", pri, 4);
}

std::string TPRIData::jsonPairs(JSON& j) {
  // JSON names the readings "Led A" and "Led B" in constructor order, not by wavelength; NDVI and
  // the four-LED item do the same.
  return j.separator() + j.intPair("Led A", led525) + j.separator() + j.intPair("Led B", led592);
}

void TNDVIData::evaluate(TEvaluateEvent* sink) {
  // For example led760 900 and led635 100 give 800 / 1000 = 0.8.
  ndvi = quotient(wrapSub(led760, led635), wrapAdd(led760, led635));
  report(sink, "NDVI", ndvi);
}

void TNDVIData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "NDVI");
  drawCenteredFloat(c, r, 16, ndvi, 4);
  drawSpace(c, r, 8);
  row(c, r, "760 [nm]", led760);
  row(c, r, "635 [nm]", led635);
}

void TNDVIData::fillValues(TMapValues& v) {
  v.setRaw("760 [nm]", static_cast<float>(led760));
  v.setRaw("635 [nm]", static_cast<float>(led635));
  v.setComputed("NDVI", ndvi, 2);
}

std::string TNDVIData::jsonPairs(JSON& j) {
  return j.separator() + j.intPair("Led A", led760) + j.separator() + j.intPair("Led B", led635);
}

void T4LedData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "TELRI");
  row(c, r, "565 [nm]", led565);
  row(c, r, "660 [nm]", led660);
  row(c, r, "635 [nm]", led635);
  row(c, r, "760 [nm]", led760);
}

void T4LedData::fillValues(TMapValues& v) {
  v.setRaw("565 [nm]", static_cast<float>(led565));
  v.setRaw("660 [nm]", static_cast<float>(led660));
  v.setRaw("635 [nm]", static_cast<float>(led635));
  v.setRaw("760 [nm]", static_cast<float>(led760));
}

std::string T4LedData::jsonPairs(JSON& j) {
  return j.separator() + j.intPair("Led A", led565) + j.separator() + j.intPair("Led B", led660) + j.separator() +
         j.intPair("Led C", led635) + j.separator() + j.intPair("Led D", led760);
}

// ---------------------------------------------------------------- OD

std::string TODData::getName() {
  // An id without a name still draws and exports, under "Error ID".
  switch (id) {
    case 32: return "OD 680 nm";
    case 33: return "OD 720 nm";
    default: return "Error ID";
  }
}

void TODData::evaluate(TEvaluateEvent* sink) {
  // For example flash 600, backg 100 and level 5000 give a ratio of 0.1 and an OD of 1. Level 0
  // gives a NaN ratio, and NaN > 0 is false, so that case falls to kNaN together with ratios that
  // are zero or negative.
  float ratio = quotient(wrapSub(flash, backg), level);
  od = ratio > 0 ? toFloatOrNaN(-std::log10(static_cast<double>(ratio))) : kNaN;
  report(sink, "OD", od);
}

void TODData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, getName());
  drawCenteredFloat(c, r, 16, od, 4);
  drawSpace(c, r, 8);
  row(c, r, "Backg", backg);
  row(c, r, "Flash", flash);
  row(c, r, "Level", level);
}

void TODData::fillValues(TMapValues& v) {
  v.setRaw("Backg", static_cast<float>(backg));
  v.setRaw("Flash", static_cast<float>(flash));
  v.setRaw("Level", static_cast<float>(level));
  // The cell is named by getName, so the two wavelengths export to different cells.
  v.setComputed(getName(), od, 4);
}

std::string TODData::jsonPairs(JSON& j) {
  return j.separator() + j.intPair("Backg", backg) + j.separator() + j.intPair("Flash", flash) + j.separator() +
         j.intPair("Level", level);
}

// ---------------------------------------------------------------- N

bool TNData::hasRow() const { return table && table->contains(static_cast<unsigned char>(key)); }

// Only a missing table throws here. The key is converted to unsigned char, so the lookup uses it
// modulo 256.
TNTable::DATA TNData::row() const {
  if (!table) kw::throwError("Unknown id for N-Table");
  return table->get(static_cast<unsigned char>(key));
}

float TNData::nValue(const float koef[4], float ndgi) {
  // For example K0 40, K1 10, K2 0.5, K3 2 and ndgi 0.5 give p = 1, divisor 2 and N = 10 + 30 / 2
  // = 25.
  long double k0 = koef[0], k1 = koef[1], k2 = koef[2], k3 = koef[3];
  // Returning here keeps the formula from dividing ndgi by zero.
  if (k2 == 0) return kNaN;
  long double p = std::pow(static_cast<long double>(ndgi) / k2, k3);
  long double divisor = 1 + p;
  // A negative ratio raised to a non-integer power gives a NaN divisor. A power of -1 makes the
  // divisor 0.
  if (std::isnan(divisor) || divisor == 0) return kNaN;
  return toFloatOrNaN(k1 + (k0 - k1) / divisor);
}

std::string TNData::getName() { return row().ResultName; }

void TNData::evaluate(TEvaluateEvent* sink) {
  // Unlike draw, this needs a table; without one row throws before n changes.
  TNTable::DATA r = row();
  n = nValue(r.Koef, ndgi);
  report(sink, "N", n);
}

void TNData::draw(TCanvas* c, TRect& r) {
  // Drawing runs at every repaint: a missing row is not an error here, only less to show.
  if (!hasRow()) {
    drawSpace(c, r, 8);
    drawRowFloat(c, r, 8, kRowSplit, "NDGI", ndgi, 4);
    return;
  }
  // hasRow has confirmed the row, so row does not throw at repaint.
  TNTable::DATA e = row();
  drawSpace(c, r, 8);
  drawCentered(c, r, 8, e.PlantName);
  drawCentered(c, r, 8, e.PartName);
  drawSpace(c, r, 8);
  drawCenteredFloatUnit(c, r, 16, n, 2, "%");
  drawSpace(c, r, 8);
  // The row's source name labels the NDGI reading.
  drawRowFloat(c, r, 8, kRowSplit, e.SourceName, ndgi, 4);
}

void TNData::fillValues(TMapValues& v) {
  TNTable::DATA e = row();
  v.setText("PlantName", e.PlantName);
  v.setText("PlantPart", e.PartName);
  v.set("NDGI", TValue(ndgi, 4, false));
  v.setComputed(e.ResultName, n, 2);
}

std::string TNData::jsonPairs(JSON& j) {
  // Only the key and the NDGI reading are written; N is computed again from the table.
  return j.separator() + j.intPair("id", key) + j.separator() + j.floatPair("value", ndgi);
}

// ---------------------------------------------------------------- sensors

std::string TFloatData::sensorName(int id) {
  switch (id) {
    case 20: return "GFP";
    case 48: return "Temperature [\xB0""C]";
    case 49: return "Voltage [V]";
    case 50: return "Humidity [%]";
    case 51: return "Pressure [hPa]";
    case 52: return "Sample Temperature [\xB0""C]";
    default: return "Error ID";
  }
}

void TFloatData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, getName());
  drawCenteredFloat(c, r, 16, value, 2);
}

// The cell is named by the sensor, so the export has one cell per sensor ID.
void TFloatData::fillValues(TMapValues& v) { v.set(getName(), TValue(value, 2, false)); }

std::string TFloatData::jsonPairs(JSON& j) { return j.separator() + j.floatPair("value", value); }

// ---------------------------------------------------------------- GPS

std::string coordinateToText(const TGPSCoordinate& coordinate) {
  // For example 49 degrees and 30 minutes give 49.5. Hemisphere 'N' gives 49.50000000 and 'S'
  // gives -49.50000000.
  long double d = coordinate.degrees + static_cast<long double>(coordinate.minutes) * (1.0L / 60.0L);
  double value = static_cast<double>(d);
  if (coordinate.hemisphere == 'W' || coordinate.hemisphere == 'S') value = -value;
  return formatFixed(value, 8);
}

std::string TGPSdata::positionText() const {
  // Latitude comes first, although the constructors take longitude first.
  return coordinateToText(latitude) + " " + coordinateToText(longitude);
}

void TGPSdata::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, "GPS");
  drawCentered(c, r, 8, coordinateToText(latitude));
  drawCentered(c, r, 8, coordinateToText(longitude));
}

void TGPSdata::fillValues(TMapValues& v) { v.setText("GPS", positionText()); }

std::string TGPSdata::jsonPairs(JSON& j) { return j.separator() + j.stringPair("gps", positionText()); }

// ---------------------------------------------------------------- light

const char* const lightKindNames[3] = {"FLASH", "SUPER", "ACTINIC"};

std::string TLightData::kindText() const {
  // The bound check keeps the table index in range; kind 5, for example, gives "5".
  if (kind < 3) return lightKindNames[kind];
  return std::to_string(kind);
}

void TLightData::draw(TCanvas* c, TRect& r) {
  drawHead(c, r, kindText());
  // The light rows split the line at 0.5 rather than at kRowSplit.
  drawRowInt(c, r, 8, 0.5f, "[nm]", wavelength);
  drawRowInt(c, r, 8, 0.5f, "[%]", percent);
  drawRowFloat(c, r, 8, 0.5f, "[uE]", intensity, 2);
}

void TLightData::fillValues(TMapValues& v) {
  std::string k = kindText();
  // Prefixing the kind keeps lights of different kinds in separate cells. Two lights of the same
  // kind share names, so the later one's cells replace the earlier's.
  v.set(k + "-Wavelength [nm]", TValue(static_cast<float>(wavelength), 2, false));
  v.set(k + "-Percent [%]", TValue(static_cast<float>(percent), 2, false));
  v.set(k + "-Intensity [uE]", TValue(intensity, 2, false));
}

std::string TLightData::jsonPairs(JSON& j) {
  // The kind is written as its text, so a kind without a name appears as its number.
  return j.separator() + j.stringPair("Type", kindText()) + j.separator() + j.intPair("Wavelength", wavelength) +
         j.separator() + j.intPair("Percent", percent) + j.separator() + j.floatPair("Intensity", intensity);
}

}  // namespace verdanix
