/*
 * Tests each measurement item: fluorescence (Fo, Ft, Qy, RZI), reflectance (PRI, NDVI, four LEDs,
 * optical density), the N item with its calibration table, float sensors, light and GPS, and items
 * built from whole record memory images. The run helper evaluates an item once and captures its
 * reports, value cells, JSON pairs and drawn texts as strings. Each ItemCase row therefore states
 * an item's whole outcome, and check compares all of it. build replays a record through
 * TVxDataEvent callbacks into datasets and evaluates them, while exportJson and cell read the
 * results back as an export or a lookup would.
 */
#include "items/kwTavoItems.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>

#include "CapturedLog.h"
#include "RecordingCanvas.h"
#include "records/kwRecords.h"
#include "vxCp1252.h"
#include "vxSamples.h"

using namespace verdanix;
using kw::TRect;
using vxtest::RecordingCanvas;

namespace {

// Fed to nValue to check that a NaN reading gives a NaN result.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies the bits unchanged, so chosen NaN payloads and infinities reach the item exactly as they
// would from a memory image.
float fromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// What an item shows and hands on, in one text each, after one evaluation.
struct Outcome {
  std::vector<std::string> reports;  // "name=value" with %g
  std::vector<std::string> cells;    // "name=text" in key order, c marks computed cells
  std::string json;                  // the pairs on one line, without indentation
  // Every text the canvas received, in drawing order.
  std::vector<std::string> drawn;
};

// Evaluates first, because the computed cells, the drawn values and the public results such as qy
// come from the evaluation. A 1000 × 1000 rectangle leaves room for every line, so no overflow
// line appears.
Outcome run(TTavoItem& item) {
  Outcome o;
  // This event has no dataset, so reports arrive with a null dataset pointer.
  TEvaluateEvent sink;
  sink.onValue = [&](TTavoDataset*, const std::string& name, float v) {
    char b[64];
    // %g prints 0.8 as "0.8" and NaN as "nan", which is how the report strings in the tables are
    // written.
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    o.reports.push_back(name + "=" + b);
  };
  item.evaluate(&sink);
  TMapValues m;
  item.fillValues(m);
  for (const std::string& k : m.keys) o.cells.push_back(k + (m[k].computed ? "=c" : "=") + m[k].format());
  JSON j;
  // CR is dropped and LF becomes a space, so the pairs compare on one line, for example ",
  // \"Backgr\":200, \"Flash\":1200".
  for (char c : item.jsonPairs(j))
    if (c != '\r') o.json += c == '\n' ? ' ' : c;
  RecordingCanvas canvas;
  TRect r{0, 0, 1000, 1000};
  item.draw(&canvas, r);
  o.drawn = canvas.textsDrawn();
  return o;
}

using Strings = std::vector<std::string>;

struct ItemCase {
  const char* what;
  // Returns a fresh item on each call. check takes ownership of it.
  std::function<TTavoItem*()> make;
  std::string name;
  Strings reports, cells;
  std::string json;
  Strings drawn;
};

// Each failure message carries the case's what text, so a failing row can be identified.
void check(const ItemCase& c) {
  std::unique_ptr<TTavoItem> item(c.make());
  Outcome o = run(*item);
  EXPECT_EQ(item->getName(), c.name) << c.what;
  EXPECT_EQ(o.reports, c.reports) << c.what;
  EXPECT_EQ(o.cells, c.cells) << c.what;
  EXPECT_EQ(o.json, c.json) << c.what;
  EXPECT_EQ(o.drawn, c.drawn) << c.what;
}

}  // namespace

// Fo and Ft are Flash − Backgr, giving 1200 − 200 = 1000 and 150 − 400 = −250. Qy is (Fm − Fo) /
// Fm, with Fo = 300 − 100 = 200 and Fm = 1100 − 100 = 1000, giving 0.8. When Fm is 0, Qy is 0
// rather than NaN. RZI reports Fv = Fm − Fo = 700 and Qy = 0.7, but when Fm is 0 its Qy is NaN and
// Fv is −300. Only computed cells carry the c mark, and the JSON pairs hold the raw readings only.
TEST(FluorescenceItems, ValuesCellsPairsAndLines) {
  const ItemCase cases[] = {
      {"Fo", [] { return new TFoData(1200, 200); }, "Fo", {"Fo=1000"},
       {"Backgr=200", "Flash=1200", "Fo=1000"}, ", \"Backgr\":200, \"Flash\":1200",
       {"Fo", "1000", "Backgr", "200", "Flash", "1200"}},
      {"Ft below its background", [] { return new TFtData(150, 400); }, "Ft", {"Ft=-250"},
       {"Backgr=400", "Flash=150", "Ft=-250"}, ", \"Backgr\":400, \"Flash\":150",
       {"Ft", "-250", "Backgr", "400", "Flash", "150"}},
      {"Qy", [] { return new TQyData(300, 100, 1100, 100); }, "Qy", {"Qy=0.8"},
       {"Fo Backgr=100", "Fo Flash=300", "Fm Backgr=100", "Fm Flash=1100", "Qy=c0.80"},
       ", \"FoBackgr\":100, \"FoFlash\":300, \"FmBackgr\":100, \"FmFlash\":1100",
       {"Qy", "0.80", "Fo Backgr", "100", "Fo Flash", "300", "Fm Backgr", "100", "Fm Flash", "1100"}},
      {"Qy without Fm", [] { return new TQyData(300, 100, 100, 100); }, "Qy", {"Qy=0"},
       {"Fo Backgr=100", "Fo Flash=300", "Fm Backgr=100", "Fm Flash=100", "Qy=c0.00"},
       ", \"FoBackgr\":100, \"FoFlash\":300, \"FmBackgr\":100, \"FmFlash\":100",
       {"Qy", "0.00", "Fo Backgr", "100", "Fo Flash", "300", "Fm Backgr", "100", "Fm Flash", "100"}},
      {"RZI", [] { return new TRZIData(2, 17, 300, 1000); }, "RZI", {"Fv=700", "Qy=0.7"},
       {"rzi=17", "Fo=300", "Fm=1000", "Qy=c0.70", "risk=HIGH"},
       ", \"rzi\":17, \"Fo\":300, \"Fm\":1000, \"risk\":\"HIGH\"",
       {"RZI", "rzi", "17", "Fo", "300", "Fm", "1000", "Fv", "700", "Qy", "0.70", "HIGH"}},
      {"RZI without Fm", [] { return new TRZIData(0, 5, 300, 0); }, "RZI", {"Fv=-300", "Qy=nan"},
       {"rzi=5", "Fo=300", "Fm=0", "Qy=cNAN", "risk=UNKNOWN"},
       ", \"rzi\":5, \"Fo\":300, \"Fm\":0, \"risk\":\"UNKNOWN\"",
       {"RZI", "rzi", "5", "Fo", "300", "Fm", "0", "Fv", "-300", "Qy", "NAN", "UNKNOWN"}},
  };
  for (const ItemCase& c : cases) check(c);
}

TEST(FluorescenceItems, QyIsZeroWhereFvIsNotPositiveAndRiskTexts) {
  struct {
    int a, b, c, d;
  } zero[] = {{1000, 0, 1000, 0}, {2000, 0, 1000, 0}, {0, 0, -5, 0}};
  for (auto z : zero) {
    TQyData q(z.a, z.b, z.c, z.d);
    q.evaluate(nullptr);
    EXPECT_EQ(q.qy, 0.0f);
  }
  // Only classes 1 to 3 have names. Every other value, negative or large, reads UNKNOWN.
  const std::pair<int, const char*> risks[] = {{1, "LOW"}, {2, "HIGH"}, {3, "FAIL"}, {0, "UNKNOWN"},
                                               {4, "UNKNOWN"}, {255, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (auto [cls, text] : risks) EXPECT_EQ(TRZIData(cls, 0, 0, 1).riskText(), text);
}

// Ft wraps from INT32_MAX − (−1) to INT32_MIN. For RZI, Fv = 2147483647 − (−2147483648) wraps to
// −1, so Qy = −1 / 2147483647.
TEST(FluorescenceItems, ReadingsAtTheEndsOfTheRangeWrapAround) {
  TFoData fo(INT32_MIN, 1);
  fo.evaluate(nullptr);
  EXPECT_EQ(fo.fo, INT32_MAX);
  TFtData ft(INT32_MAX, -1);
  ft.evaluate(nullptr);
  EXPECT_EQ(ft.ft, INT32_MIN);
  // Fm and Fm - Fo both wrap; the quotient is still a plain float
  TQyData qy(INT32_MIN, 1, INT32_MAX, -1);
  qy.evaluate(nullptr);
  EXPECT_TRUE(std::isfinite(qy.qy));
  TRZIData rzi(1, 0, INT32_MIN, INT32_MAX);
  rzi.evaluate(nullptr);
  EXPECT_EQ(rzi.fv, -1);
  EXPECT_FLOAT_EQ(rzi.qy, -1.0f / 2147483647.0f);
}

// Layout: an 8 px space (12), the size-10 name (15), a 4 px space (6), the size-16 value (24), an
// 8 px space (12), then two 12 px rows. The value "1000" is 4 × 8 = 32 px wide, so it starts at 10
// + (120 − 32) / 2 = 54.
TEST(FluorescenceItems, FoDrawsItsLinesInTheCell) {
  RecordingCanvas c;
  TRect r{10, 0, 130, 300};
  TFoData fo(1200, 200);
  fo.evaluate(nullptr);
  fo.draw(&c, r);
  EXPECT_EQ(c.ops, (Strings{
                       "text 10 [10,12,130,27] 65,12 \"Fo\"",
                       "text 16 [10,33,130,57] 54,33 \"1000\"",
                       "text 8 [10,69,87,81] 18,69 \"Backgr\"",
                       "text 8 [87,69,130,81] 95,69 \"200\"",
                       "text 8 [10,81,87,93] 18,81 \"Flash\"",
                       "text 8 [87,81,130,93] 95,81 \"1200\"",
                   }));
  EXPECT_EQ(r.Top, 93);
}

// PRI is (A − B) / (A + B): (300 − 100) / 400 = 0.5, and a zero sum gives NaN. NDVI uses the same
// form, (100 − 300) / 400 = −0.5. OD is −log10((Flash − Backg) / Level) = −log10(1000 / 10000) =
// 1. An unknown OD id only changes the name to "Error ID", and the value is still reported. The
// JSON keys are LedA to LedD whatever the wavelength labels say.
TEST(ReflectanceItems, ValuesCellsPairsAndLines) {
  const ItemCase cases[] = {
      {"PRI", [] { return new TPRIData(300, 100); }, "PRI", {"PRI=0.5"},
       {"525 [nm]=300", "592 [nm]=100", "PRI=c0.5000"}, ", \"LedA\":300, \"LedB\":100",
       {"PRI", "0.5000", "525 [nm]", "300", "592 [nm]", "100"}},
      {"PRI of a zero sum", [] { return new TPRIData(5, -5); }, "PRI", {"PRI=nan"},
       {"525 [nm]=5", "592 [nm]=-5", "PRI=cNAN"}, ", \"LedA\":5, \"LedB\":-5",
       {"PRI", "NAN", "525 [nm]", "5", "592 [nm]", "-5"}},
      {"NDVI drawn with 4, exported with 2", [] { return new TNDVIData(100, 300); }, "NDVI", {"NDVI=-0.5"},
       {"760 [nm]=100", "635 [nm]=300", "NDVI=c-0.50"}, ", \"LedA\":100, \"LedB\":300",
       {"NDVI", "-0.5000", "760 [nm]", "100", "635 [nm]", "300"}},
      {"four LEDs", [] { return new T4LedData(565, 660, 635, 760); }, "TELRI", {},
       {"565 [nm]=565", "660 [nm]=660", "635 [nm]=635", "760 [nm]=760"},
       ", \"LedA\":565, \"LedB\":660, \"LedC\":635, \"LedD\":760",
       {"TELRI", "565 [nm]", "565", "660 [nm]", "660", "635 [nm]", "635", "760 [nm]", "760"}},
      {"OD 720", [] { return new TODData(33, 1100, 100, 10000); }, "OD 720 nm", {"OD=1"},
       {"Backg=100", "Flash=1100", "Level=10000", "OD 720 nm=c1.0000"},
       ", \"Backg\":100, \"Flash\":1100, \"Level\":10000",
       {"OD 720 nm", "1.0000", "Backg", "100", "Flash", "1100", "Level", "10000"}},
      {"OD of an unknown id", [] { return new TODData(34, 1100, 100, 10000); }, "Error ID", {"OD=1"},
       {"Backg=100", "Flash=1100", "Level=10000", "Error ID=c1.0000"},
       ", \"Backg\":100, \"Flash\":1100, \"Level\":10000",
       {"Error ID", "1.0000", "Backg", "100", "Flash", "1100", "Level", "10000"}},
  };
  for (const ItemCase& c : cases) check(c);
}

TEST(ReflectanceItems, OpticalDensityHasNoValueWhereTheRatioIsNotPositive) {
  struct {
    int flash, backg, level;
  } none[] = {{100, 100, 10}, {50, 100, 10}, {1100, 100, 0}, {100, 50, -10}};
  for (auto c : none) {
    TODData od(32, c.flash, c.backg, c.level);
    od.evaluate(nullptr);
    EXPECT_TRUE(std::isnan(od.od)) << c.flash << " " << c.backg << " " << c.level;
  }
  TODData tiny(32, 1, 0, INT32_MAX);  // -log10(1 / (2^31 - 1))
  tiny.evaluate(nullptr);
  // −log10(1 / 2147483647) is about 9.33.
  EXPECT_NEAR(tiny.od, 9.33f, 0.01f);
}

namespace {
// One calibration row, id 1, with coefficients K0 = 4, K1 = 1, K2 = 0.5 and K3 = 2.
TNTable nTable() {
  TNTable t;
  TNTable::DATA e;
  e.ID = 1;
  e.PlantName = "Wheat";
  e.PartName = "Leaf";
  e.ResultName = "N";
  e.SourceName = "NDGI [-]";
  float k[4] = {4.0f, 1.0f, 0.5f, 2.0f};
  std::memcpy(e.Koef, k, sizeof k);
  t.add(e);
  return t;
}
}  // namespace

TEST(NItem, ValueFromTheCalibrationRow) {
  TNTable t = nTable();
  const TNTable::DATA row = t.get(1);  // a copy: the coefficients must outlive the statement
  const float* k = row.Koef;
  EXPECT_EQ(TNData::nValue(k, 0.0f), 4.0f);        // K0 at 0
  EXPECT_EQ(TNData::nValue(k, 0.5f), 2.5f);        // (K0 + K1) / 2 at K2
  EXPECT_NEAR(TNData::nValue(k, 1e6f), 1.0f, 1e-6f);  // towards K1
  const float flat[4] = {1.25f, 4.5f, -0.75f, 0.0f};  // K3 0: the power is 1
  // With K3 = 0 the power term is 1, so the result is K1 + (K0 − K1) / 2 = 4.5 − 1.625 = 2.875,
  // whatever the reading.
  EXPECT_EQ(TNData::nValue(flat, 0.4215f), 2.875f);
  // no value: K2 0, 1 + p = 0, a negative base with a fractional power
  const float noK2[4] = {10.0f, 150.0f, 0.0f, 2.5f};
  const float pole[4] = {1.0f, 2.0f, -1.0f, 1.0f};
  const float frac[4] = {1.0f, 2.0f, -1.0f, 0.5f};
  EXPECT_TRUE(std::isnan(TNData::nValue(noK2, 0.387f)));
  EXPECT_TRUE(std::isnan(TNData::nValue(pole, 1.0f)));
  EXPECT_TRUE(std::isnan(TNData::nValue(frac, 1.0f)));
  EXPECT_TRUE(std::isnan(TNData::nValue(k, kNaN)));
}

TEST(NItem, CellsPairsAndLines) {
  TNTable t = nTable();
  // key 257 uses its low byte, 1
  const ItemCase c{"N", [&] { return new TNData(257, 0.5f, &t); }, "N", {"N=2.5"},
                   {"PlantName=Wheat", "PlantPart=Leaf", "NDGI=0.5000", "N=c2.50"},
                   ", \"id\":257, \"value\":0.5",
                   {"Wheat", "Leaf", "2.50 %", "NDGI [-]", "0.5000"}};
  check(c);
}

// Key 9 has no row, and a null table has no rows at all. Both make evaluate, fillValues and
// getName throw "Unknown id for N-Table". jsonPairs still writes the raw reading, and draw keeps
// drawing the source label and the reading, with nothing logged, however often it is repainted.
TEST(NItem, MissingRowThrowsWhereItIsNeededAndDrawsQuietly) {
  TNTable t = nTable();
  TNData missing(9, 0.25f, &t), noTable(1, 0.25f, nullptr);
  for (TNData* n : {&missing, &noTable}) {
    TMapValues m;
    EXPECT_THROW(n->evaluate(nullptr), kw::Exception);
    EXPECT_THROW(n->fillValues(m), kw::Exception);
    try {
      n->getName();
      ADD_FAILURE() << "getName must fail";
    } catch (const kw::Exception& e) {
      EXPECT_STREQ(e.what(), "Unknown id for N-Table");
    }
    JSON j;
    EXPECT_NE(n->jsonPairs(j).find("\"value\":0.25"), std::string::npos);
    vxtest::CapturedLog log;
    RecordingCanvas c;
    TRect r{0, 0, 120, 200};
    for (int repaint = 0; repaint < 3; ++repaint) EXPECT_NO_THROW(n->draw(&c, r));
    EXPECT_EQ(c.textsDrawn(), (Strings{"NDGI", "0.2500", "NDGI", "0.2500", "NDGI", "0.2500"}));
    EXPECT_EQ(log.text(), "");
  }
}

// The id picks the name, and unknown ids read "Error ID". Float sensors report nothing. NaN and
// infinite values show as NAN or -INF in the cell and become null in the JSON. A light's kind
// prefixes its cells: 1 reads SUPER, and a kind without a name shows its number. A percent of 200
// is shown as given.
TEST(SensorItems, ValuesCellsPairsAndLines) {
  const ItemCase cases[] = {
      {"temperature", [] { return new TFloatData(48, 25.0f); }, "Temperature [\xB0""C]", {},
       {"Temperature [\xB0""C]=25.00"}, ", \"value\":25.0", {"Temperature [\xB0""C]", "25.00"}},
      {"GFP", [] { return new TFloatData(20, -1.0f); }, "GFP", {}, {"GFP=-1.00"}, ", \"value\":-1.0",
       {"GFP", "-1.00"}},
      {"humidity is no format", [] { return new TFloatData(50, 61.0f); }, "Humidity [%]", {},
       {"Humidity [%]=61.00"}, ", \"value\":61.0", {"Humidity [%]", "61.00"}},
      {"unknown sensor", [] { return new TFloatData(47, 1.5f); }, "Error ID", {}, {"Error ID=1.50"},
       ", \"value\":1.5", {"Error ID", "1.50"}},
      {"signalling NaN from memory", [] { return new TFloatData(49, fromBits(0x7FA00000u)); }, "Voltage [V]",
       {}, {"Voltage [V]=NAN"}, ", \"value\":null", {"Voltage [V]", "NAN"}},
      {"negative NaN", [] { return new TFloatData(51, fromBits(0xFFC00001u)); }, "Pressure [hPa]", {},
       {"Pressure [hPa]=NAN"}, ", \"value\":null", {"Pressure [hPa]", "NAN"}},
      {"infinity", [] { return new TFloatData(52, fromBits(0xFF800000u)); }, "Sample Temperature [\xB0""C]", {},
       {"Sample Temperature [\xB0""C]=-INF"}, ", \"value\":null", {"Sample Temperature [\xB0""C]", "-INF"}},
      {"light", [] { return new TLightData(1, 650, 50, 50.0f); }, "Light", {},
       {"SUPER-Wavelength [nm]=650.00", "SUPER-Percent [%]=50.00", "SUPER-Intensity [uE]=50.00"},
       ", \"Type\":\"SUPER\", \"Wavelength\":650, \"Percent\":50, \"Intensity\":50.0",
       {"SUPER", "[nm]", "650", "[%]", "50", "[uE]", "50.00"}},
      {"light of a kind without a name", [] { return new TLightData(7, 470, 200, 0.5f); }, "Light", {},
       {"7-Wavelength [nm]=470.00", "7-Percent [%]=200.00", "7-Intensity [uE]=0.50"},
       ", \"Type\":\"7\", \"Wavelength\":470, \"Percent\":200, \"Intensity\":0.5",
       {"7", "[nm]", "470", "[%]", "200", "[uE]", "0.50"}},
  };
  for (const ItemCase& c : cases) check(c);
}

// Light rows split at the middle: 10 + 120 / 2 = 70, with the value text indented 8 px to 78. Kind
// 0 is named FLASH.
TEST(SensorItems, LightRowsSplitInTheMiddle) {
  RecordingCanvas c;
  TRect r{10, 0, 130, 300};
  TLightData l(0, 650, 50, 50.0f);
  l.draw(&c, r);
  ASSERT_EQ(c.texts.size(), 7u);
  EXPECT_EQ(c.texts[0].text, "FLASH");
  EXPECT_EQ(c.texts[2].clip.Left, 70);
  EXPECT_EQ(c.texts[2].x, 78);
}

TEST(GpsItem, CoordinateTextsAndPosition) {
  struct {
    TGPSCoordinate c;
    const char* text;
  } cases[] = {
      {{17, 14.1225, 'W'}, "-17.23537500"}, {{17, 14.1225, 'E'}, "17.23537500"},
      {{49, 0.0, 'N'}, "49.00000000"},      {{49, 0.0, 'S'}, "-49.00000000"},
      {{0, 0.0, ' '}, "0.00000000"},        {{1, std::nan(""), 'N'}, "NAN"},
  };
  for (auto& c : cases) EXPECT_EQ(coordinateToText(c.c), c.text);
  TGPSCoordinate lon{17, 14.1225, 'W'}, lat{49, 30.0, 'N'};
  // The cell and the pair give latitude first: 49 + 30 / 60 = 49.5, then longitude.
  const ItemCase gps{"GPS", [&] { return new TGPSdata(&lon, &lat); }, "GPS", {},
                     {"GPS=49.50000000 -17.23537500"}, ", \"gps\":\"49.50000000 -17.23537500\"",
                     {"GPS", "49.50000000", "-17.23537500"}};
  check(gps);
}

// ---------------------------------------------------------------- from memory images

namespace {

// The measurements of a record, built the way the record view builds them: a dataset at every
// time record, one item per measurement record of the kinds here.
struct Built {
  // Owns every item, including any that arrive before the first time record and so belong to no
  // dataset. Declared first, so it is destroyed after the datasets that point into it.
  std::vector<std::unique_ptr<TTavoItem>> items;
  std::vector<std::unique_ptr<TTavoDataset>> datasets;
  std::vector<std::string> failures;  // one line per dataset whose evaluation failed
};

// index counts time records, so each dataset's TDescription refers to that measurement's slot in
// the record. Every item handler adds to the most recent dataset.
void build(TVerdanixRecord16& record, Built& b) {
  TVxDataEvent e;
  int index = 0;
  auto add = [&](TTavoItem* item) {
    b.items.emplace_back(item);
    if (!b.datasets.empty()) b.datasets.back()->add(item);
  };
  e.onTime = [&](const TVerdanixTime* t) {
    b.datasets.emplace_back(new TTavoDataset(t, new TDescription(&record, index++)));
  };
  e.onFo = [&](int a, int c) { add(new TFoData(a, c)); };
  e.onFt = [&](int a, int c) { add(new TFtData(a, c)); };
  e.onQY = [&](int a, int c, int d, int f) { add(new TQyData(a, c, d, f)); };
  e.onRZI = [&](int r, int a, int c, int d) { add(new TRZIData(r, a, c, d)); };
  e.onPRI = [&](int a, int c) { add(new TPRIData(a, c)); };
  e.onNDVI = [&](int a, int c) { add(new TNDVIData(a, c)); };
  e.on4LED = [&](int a, int c, int d, int f) { add(new T4LedData(a, c, d, f)); };
  e.onOD = [&](int id, int a, int c, int d) { add(new TODData(id, a, c, d)); };
  // The record's table pointer may be null, which makes these items throw when evaluated or named.
  e.onN = [&](int key, float ndgi) { add(new TNData(key, ndgi, record.nTable())); };
  e.onFloat = [&](int id, float v) { add(new TFloatData(id, v)); };
  e.onGPS = [&](const TGPSCoordinate* lon, const TGPSCoordinate* lat) { add(new TGPSdata(lon, lat)); };
  e.onLight = [&](unsigned char k, unsigned short w, unsigned char p, float i) { add(new TLightData(k, w, p, i)); };
  record.parseData(e);
  // A dataset that throws only adds its message to failures. The remaining datasets are still
  // evaluated.
  for (auto& d : b.datasets) {
    TEvaluateEvent sink(d.get());
    try {
      d->evaluate(&sink);
    } catch (const kw::Exception& x) {
      b.failures.push_back(x.what());
    }
  }
}

TNTable demoTable() {
  TNTable t;
  for (const vxsamples::TableEntry& s : vxsamples::demoTable()) {
    TNTable::DATA e;
    e.ID = static_cast<unsigned char>(s.id);
    e.PlantName = s.plant;
    e.PartName = s.part;
    e.ResultName = s.result;
    e.SourceName = s.source;
    e.Version = s.version;
    e.DataType = static_cast<unsigned char>(s.dataType);
    std::memcpy(e.Koef, s.koef, sizeof e.Koef);
    t.add(e);
  }
  return t;
}

// The record is built over a copy of the sample image, together with the calibration table it is
// given, which may be null.
std::unique_ptr<TVerdanixRecord16> recordOf(const vxsamples::Sample& s, const TNTable* table) {
  auto* bytes = TVxData::copyImage(s.image.data(), static_cast<int>(s.image.size()));
  return std::make_unique<TVerdanixRecord16>(bytes, static_cast<int>(s.image.size()), table);
}

// The JSON export of every dataset (a dataset that cannot write itself is left out).
std::string exportJson(Built& b) {
  JSON j;
  std::string s = j.beginArray();
  bool first = true;
  for (auto& d : b.datasets) {
    // Writes into a copy of the writer, so a dataset that throws leaves nothing behind. Separators
    // go only between objects that were actually written.
    JSON probe = j;
    std::string object;
    try {
      object = d->toJson(probe);
    } catch (const kw::Exception&) {
      continue;
    }
    if (!first) s += j.separator();
    s += object;
    first = false;
  }
  s += j.endArray();
  return s;
}

std::string cell(TTavoDataset& d, const std::string& name) {
  TMapValues m;
  d.fillValues(m);
  const TValue* v = m.find(name);
  return v ? v->format() : "<none>";
}

}  // namespace

TEST(ItemsFromImages, EveryRecordImageGivesItsValues) {
  TNTable table = demoTable();
  vxsamples::Sample s = vxsamples::everyRecordImage();
  auto record = recordOf(s, &table);
  Built b;
  build(*record, b);
  ASSERT_EQ(b.datasets.size(), 4u);
  EXPECT_TRUE(b.failures.empty());
  // The image holds four measurements.
  TTavoDataset& m1 = *b.datasets[0];
  TTavoDataset& m2 = *b.datasets[1];
  TTavoDataset& m3 = *b.datasets[2];
  EXPECT_EQ(m1.getName(), "Fo");
  EXPECT_EQ(cell(m1, "Fo"), "2900");
  EXPECT_EQ(cell(m1, "Ft"), "2980");
  EXPECT_EQ(cell(m1, "Qy"), "0.80");  // (2375 - 480) / 2375
  // 32-bit extremes: INT32_MIN - (-1), INT32_MAX - 7
  auto* fo = m2.findItem<TFoData>();
  ASSERT_NE(fo, nullptr);
  EXPECT_EQ(fo->fo, INT32_MIN + 1);
  // Floats near 2^31 are 128 apart, so 2147483640 rounds up to 2147483648.
  EXPECT_EQ(cell(m2, "Ft"), "2147483648");  // 2147483640 as a float cell
  EXPECT_EQ(cell(m2, "PRI"), "-0.0600");
  EXPECT_EQ(cell(m2, "NDVI"), "0.98");
  EXPECT_EQ(cell(m2, "N [%]"), "2.88");
  EXPECT_EQ(cell(m2, "GFP"), "7.00");  // the later GFP replaces the earlier cell
  EXPECT_EQ(cell(m2, "OD 680 nm"), "-2.5141");
  EXPECT_EQ(cell(m2, "OD 720 nm"), "NAN");
  EXPECT_EQ(cell(m3, "Temperature [\xB0""C]"), "25.00");
  EXPECT_EQ(cell(m3, "Humidity [%]"), "22.50");
  EXPECT_EQ(cell(m3, "risk"), "HIGH");
  EXPECT_EQ(cell(m3, "GPS"), "49.50000000 -16.25000000");
  EXPECT_EQ(cell(m3, "SUPER-Intensity [uE]"), "50.00");
  // the last measurement has only a protocol, which this builder leaves out
  EXPECT_TRUE(b.datasets[3]->isEmpty());
  EXPECT_EQ(b.datasets[3]->getName(), "");
}

TEST(ItemsFromImages, DescriptionsLiveInTheRecord) {
  vxsamples::ImageWriter w;
  // Time, Fo, time, time: three datasets, and the middle one has no items.
  w.time({2024, 1, 2, 3, 4, 5}).fo16(10, 1).time({2024, 1, 2, 3, 5, 0}).time({2024, 1, 2, 3, 6, 0});
  auto record = recordOf(vxsamples::fromWriter(w), nullptr);
  Built b;
  build(*record, b);
  ASSERT_EQ(b.datasets.size(), 3u);
  // a time record followed by another: an empty dataset with the empty name
  EXPECT_TRUE(b.datasets[1]->isEmpty());
  // setDescription writes into the record and marks it modified only when the text actually
  // changes.
  record->modified = false;
  b.datasets[1]->setDescription("leaf \"B\"\r\nshaded\t");
  EXPECT_TRUE(record->modified);
  EXPECT_EQ(record->description(1), "leaf \"B\"\r\nshaded\t");
  record->modified = false;
  b.datasets[1]->setDescription("leaf \"B\"\r\nshaded\t");
  EXPECT_FALSE(record->modified);  // the same text changes nothing
  EXPECT_EQ(b.datasets[0]->getDescription(), "");
  nlohmann::json doc = nlohmann::json::parse(exportJson(b));
  ASSERT_EQ(doc.size(), 3u);
  // Quotes, CRLF and a tab survive JSON escaping and parse back unchanged.
  EXPECT_EQ(doc[1]["description"], "leaf \"B\"\r\nshaded\t");
  EXPECT_EQ(doc[1]["type"], "");
  EXPECT_EQ(doc[2]["time"], "3:06:00  2.1.2024");
}

// The description holder must be a record. A calibration table is refused with the class name in
// the message, and so is a null pointer.
TEST(ItemsFromImages, DescriptionOfAnotherClassIsRefused) {
  TNTable notARecord;
  try {
    TDescription d(&notARecord, 0);
    FAIL() << "must not accept a calibration table";
  } catch (const kw::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "TBase::as() -> " + notARecord.className());
  }
  EXPECT_THROW(TDescription(nullptr, 0), kw::Exception);
}

TEST(ItemsFromImages, JsonOfEveryImageParses) {
  TNTable table = demoTable();
  // Each image is tried with and without a calibration table.
  for (const vxsamples::Sample& s : {vxsamples::everyRecordImage(), vxsamples::demoImage()}) {
    for (const TNTable* t : {static_cast<const TNTable*>(&table), static_cast<const TNTable*>(nullptr)}) {
      auto record = recordOf(s, t);
      Built b;
      build(*record, b);
      std::string text = exportJson(b);
      // the main window writes the text lower-cased
      for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      nlohmann::json doc;
      // The text is converted from CP1252 to UTF-8 first, because bytes such as the degree sign in
      // the names are not valid UTF-8.
      ASSERT_NO_THROW(doc = nlohmann::json::parse(vx::cp1252ToUtf8(text))) << text;
      EXPECT_TRUE(doc.is_array());
      if (!t) {
        // without a table the N measurements fail alone, with their error
        for (const std::string& f : b.failures) EXPECT_EQ(f, "Unknown id for N-Table");
        EXPECT_FALSE(b.failures.empty());
        // a dataset named by its N item cannot name itself and is left out of the export
        size_t named = 0;
        for (auto& d : b.datasets) {
          try {
            d->getName();
            ++named;
          } catch (const kw::Exception&) {
          }
        }
        EXPECT_EQ(doc.size(), named);
      } else {
        EXPECT_EQ(doc.size(), b.datasets.size());
      }
    }
  }
}

TEST(ItemsFromImages, DemoMeasurementsDrawWithinTheirCells) {
  TNTable table = demoTable();
  auto record = recordOf(vxsamples::demoImage(), &table);
  Built b;
  build(*record, b);
  RecordingCanvas c;
  for (auto& d : b.datasets) {
    c.clear();
    // A 120 × 200 cell placed away from the origin, so offsets in the layout would show.
    TRect cell{120, 24, 240, 224};
    d->draw(&c, cell);
    for (const RecordingCanvas::Text& t : c.texts) {
      EXPECT_GE(t.clip.Left, cell.Left);
      EXPECT_LE(t.clip.Right, cell.Right);
      EXPECT_LE(t.clip.Top, cell.Bottom);  // only the overflow line starts at the foot
    }
  }
}

// The demo's readings are those of healthy leaves on a field day.
TEST(ItemsFromImages, DemoReadingsArePlausible) {
  TNTable table = demoTable();
  auto record = recordOf(vxsamples::demoImage(), &table);
  Built b;
  build(*record, b);
  EXPECT_TRUE(b.failures.empty());
  std::map<std::string, std::vector<double>> seen;
  for (auto& d : b.datasets) {
    TMapValues m;
    d->fillValues(m);
    for (const std::string& k : m.keys) {
      const std::string text = m.find(k)->format();
      char* end = nullptr;
      double v = std::strtod(text.c_str(), &end);
      if (end != text.c_str() && *end == '\0') seen[k].push_back(v);  // texts are left out
    }
  }
  struct Range {
    const char* cell;
    size_t count;
    double low, high;
  };
  const Range ranges[] = {
      {"Fo", 3, 350, 600},          {"Ft", 2, 500, 900},         {"Qy", 4, 0.75, 0.85},
      {"PRI", 1, -0.2, 0.1},        {"NDVI", 1, 0.5, 0.9},       {"N [%]", 1, 1.5, 5},
      {"N [kg/ha]", 1, 40, 190},    {"OD 680 nm", 1, 0.2, 1.5},  {"OD 720 nm", 1, 0.02, 0.5},
      {"Temperature [\xB0""C]", 1, 10, 35}, {"Humidity [%]", 1, 30, 90},
  };
  for (const Range& r : ranges) {
    // The count must match exactly, so a missing or extra measurement fails here before the ranges
    // are checked.
    ASSERT_EQ(seen[r.cell].size(), r.count) << r.cell;
    for (double v : seen[r.cell]) {
      EXPECT_GE(v, r.low) << r.cell;
      EXPECT_LE(v, r.high) << r.cell;
    }
  }
  // absorption at 680 nm (chlorophyll) is well above the one at 720 nm
  EXPECT_GT(seen["OD 680 nm"][0], 2 * seen["OD 720 nm"][0]);
}
