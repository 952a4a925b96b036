/*
 * Checks how the ZOLI and PAR reading items present a reading through four channels: the values
 * evaluate reports, the texts draw paints, the cells fillValues fills and the pairs jsonPairs
 * writes. Each item is built from ID, TID, an angle (ZOLI only), the reading and an optional
 * reference. With a reference, the item divides the reading by it and reports the ratio; without
 * one it is a reference item and reports nothing. The helpers turn each channel into an ordered
 * list or string, so each test compares the whole expected sequence.
 */
#include "items/kwZoliData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "RecordingCanvas.h"

using namespace verdanix;
using vxtest::RecordingCanvas;

namespace {

struct Cell {
  std::string name;
  std::string text;
  bool computed;
  // The defaulted comparison compares all three fields, so EXPECT_EQ can compare whole vectors of
  // cells.
  bool operator==(const Cell&) const = default;
};

std::vector<Cell> cellsOf(TTavoItem& item) {
  TMapValues values;
  item.fillValues(values);
  std::vector<Cell> out;
  // Walks keys in the map's own key order, which the expected cell lists depend on.
  for (const std::string& k : values.keys) {
    const TValue* v = values.find(k);
    // In the expectations, computed is true only for the derived cells: reference and
    // transmittance.
    out.push_back({k, v->format(), v->computed});
  }
  return out;
}

std::vector<std::string> textsOf(TTavoItem& item) {
  RecordingCanvas c;
  kw::TRect r{0, 0, 200, 400};
  // A fixed 200 by 400 rect keeps the layout the same in every test; the recorded texts come back
  // in drawing order.
  item.draw(&c, r);
  return c.textsDrawn();
}

std::string pairsOf(TTavoItem& item) {
  JSON json;
  return item.jsonPairs(json);
}

std::vector<std::pair<std::string, float>> reported(TTavoItem& item) {
  std::vector<std::pair<std::string, float>> out;
  // Only onValue is set; it records each name and value that evaluate reports, so an item that
  // reports nothing gives an empty list.
  TEvaluateEvent sink(nullptr);
  sink.onValue = [&](TTavoDataset*, const std::string& name, float v) { out.emplace_back(name, v); };
  item.evaluate(&sink);
  return out;
}

}  // namespace

TEST(ZoliItem, MeasurementAgainstItsReference) {
  TZOLIData m(7, 9, 30, 500, 1000.0f);
  EXPECT_EQ(m.getName(), "ZOLI");
  // 500 / 1000 gives the reported ratio 0.5, and evaluate also stores it in zoli.
  EXPECT_EQ(reported(m), (std::vector<std::pair<std::string, float>>{{"ZOLI", 0.5f}}));
  EXPECT_EQ(m.zoli, 0.5f);
  EXPECT_EQ(textsOf(m), (std::vector<std::string>{"ZOLI", "Value", "500", "ID", "7", "TID", "9", "Angle", "30",
                                                   "Refer", "1000.0", "0.50"}));
  EXPECT_EQ(cellsOf(m), (std::vector<Cell>{{"Ang", "30", false},
                                           {"ID", "7", false},
                                           {"TID", "9", false},
                                           {"Intensity", "500", false},
                                           {"Ref. Intensity", "1000.00", true},
                                           {"Transmitance", "0.50", true}}));
  // Every pair, the first included, is preceded by a comma and CRLF; the reference has one decimal
  // here but two in the cells.
  EXPECT_EQ(pairsOf(m), ",\r\n\"Ang\":30,\r\n\"ID\":7,\r\n\"TID\":9,\r\n\"Ref\":1000.0,\r\n\"value\":500");
}

TEST(ZoliItem, ReferenceItemComputesNothing) {
  // Without the reference argument the item is named as a reference and has no Refer or ratio
  // rows.
  TZOLIData r(1, 2, 60, 41250);
  EXPECT_EQ(r.getName(), "ZOLI - ref");
  EXPECT_TRUE(reported(r).empty());
  EXPECT_EQ(textsOf(r), (std::vector<std::string>{"ZOLI - ref", "Value", "41250", "ID", "1", "TID", "2", "Angle", "60"}));
  EXPECT_EQ(cellsOf(r), (std::vector<Cell>{{"Ang", "60", false},
                                           {"ID", "1", false},
                                           {"TID", "2", false},
                                           {"Intensity", "41250", false}}));
  EXPECT_EQ(pairsOf(r), ",\r\n\"Ang\":60,\r\n\"ID\":1,\r\n\"TID\":2,\r\n\"value\":41250");
}

TEST(ZoliItem, RatioWithoutValueIsNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    int value;
    float reference;
    float ratio;  // NaN: no value
  } cases[] = {
      {500, 1.0f, 500.0f},  // no reference at the angle: the reading itself
      {500, 0.0f, nan},
      {0, 0.0f, nan},
      {-500, -0.0f, nan},
      {500, nan, nan},
      {500, std::numeric_limits<float>::infinity(), nan},
      {2147483647, 1e-30f, nan},  // beyond the float range
      {-3, 2.0f, -1.5f},
  };
  // For 2147483647 / 1e-30 the quotient, about 2.1e39, passes the float maximum of about 3.4e38,
  // so the ratio is NaN rather than infinity.
  for (const auto& c : cases) {
    TZOLIData z(0, 0, 0, c.value, c.reference);
    TPAR2Data p(0, 0, c.value, c.reference);
    // A null sink is accepted; the ratio is still stored in zoli and ratio.
    z.evaluate(nullptr);
    p.evaluate(nullptr);
    if (std::isnan(c.ratio)) {
      EXPECT_TRUE(std::isnan(z.zoli)) << c.value << " / " << c.reference;
      EXPECT_TRUE(std::isnan(p.ratio)) << c.value << " / " << c.reference;
    } else {
      EXPECT_EQ(z.zoli, c.ratio) << c.value << " / " << c.reference;
      EXPECT_EQ(p.ratio, c.ratio) << c.value << " / " << c.reference;
    }
  }
  TZOLIData unevaluated(0, 0, 0, 5, 1.0f);
  // Until evaluate runs, zoli stays NaN.
  EXPECT_TRUE(std::isnan(unevaluated.zoli));
}

TEST(ZoliItem, NoReferenceGivesRefOnePointZero) {
  TZOLIData m(0, 0, 45, 321, 1.0f);
  m.evaluate(nullptr);
  EXPECT_EQ(m.zoli, 321.0f);
  // A reference of 1.0 still appears as a Ref pair, and the ratio equals the reading, 321.
  EXPECT_NE(pairsOf(m).find("\"Ref\":1.0,"), std::string::npos);
}

TEST(ParItems, ReferenceAndMeasurementShareTheReferenceColumn) {
  // Three arguments give a reference item, whose reading shows under the reference column's name.
  TPAR2Data ref(1, 2, 800);
  EXPECT_EQ(ref.getName(), "PAR - ref");
  EXPECT_TRUE(reported(ref).empty());
  EXPECT_EQ(cellsOf(ref), (std::vector<Cell>{{"ID", "1", false}, {"TID", "2", false}, {"PAR - ref", "800", false}}));
  EXPECT_EQ(textsOf(ref), (std::vector<std::string>{"PAR - ref", "Value", "800", "ID", "1", "TID", "2"}));
  EXPECT_EQ(pairsOf(ref), ",\r\n\"ID\":1,\r\n\"TID\":2,\r\n\"value\":800");

  TPAR2Data m(3, 4, 400, 800.0f);
  EXPECT_EQ(m.getName(), "PAR");
  EXPECT_EQ(reported(m), (std::vector<std::pair<std::string, float>>{{"PAR", 0.5f}}));
  EXPECT_EQ(cellsOf(m), (std::vector<Cell>{{"ID", "3", false},
                                           {"TID", "4", false},
                                           {"PAR", "400", false},
                                           {"PAR - ref", "800.00", true},
                                           {"Transmitance", "0.50", true}}));
  EXPECT_EQ(textsOf(m),
            (std::vector<std::string>{"PAR", "Value", "400", "ID", "3", "TID", "4", "Refer", "800.0", "0.50"}));
  EXPECT_EQ(pairsOf(m), ",\r\n\"ID\":3,\r\n\"TID\":4,\r\n\"Ref\":800.0,\r\n\"value\":400");
}

TEST(ParItems, PlainReading) {
  TPARData p(0, 0, 123);
  EXPECT_EQ(p.getName(), "PAR");
  EXPECT_TRUE(reported(p).empty());
  // The plain item draws only its name and reading, but its cell formats the reading with two
  // decimals.
  EXPECT_EQ(textsOf(p), (std::vector<std::string>{"PAR", "123"}));
  EXPECT_EQ(cellsOf(p), (std::vector<Cell>{{"PAR", "123.00", false}}));
  EXPECT_EQ(pairsOf(p), ",\r\n\"value\":123");
}

TEST(ParItems, RowsUseTheItemsSplit) {
  RecordingCanvas c;
  kw::TRect r{10, 0, 130, 400};
  TPAR2Data m(3, 4, 400, 800.0f);
  m.draw(&c, r);
  // the value column of every row starts at 87 (10 + 120 * 0.64999998), its text at 95
  int rows = 0;
  for (const auto& t : c.texts)
    if (t.clip.Left == 87) {
      ++rows;
      EXPECT_EQ(t.x, 95) << t.text;
    }
  EXPECT_EQ(rows, 4);
}
