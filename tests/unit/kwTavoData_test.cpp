/*
 * Tests the drawing steps that TTavoItem gives its subclasses, and TTavoDataset, which stacks
 * items, takes its name from the first item and turns its items into reports, value cells and
 * JSON. Drawing goes to a RecordingCanvas, whose ops record every text, frame and fill with its
 * font size, clip rectangle and position, so layout numbers can be checked exactly. Each step
 * moves layout.Top down by the height it used: 1.5 times the font size, so size 10 takes 15 px and
 * size 8 takes 12. FakeItem is an item with one reading that can be made to throw from evaluate,
 * and NamelessItem throws from getName.
 */
#include "items/kwTavoData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RecordingCanvas.h"
#include "vxCp1252.h"

using namespace verdanix;
using kw::TRect;
using vxtest::RecordingCanvas;

namespace {

// An item with one reading; it can be told to fail its evaluation.
class FakeItem : public TTavoItem {
public:
  // With fails set, evaluate throws a kw::Exception naming the item instead of reporting.
  FakeItem(std::string name, int value, bool fails = false) : name_(std::move(name)), value_(value), fails_(fails) {}
  void draw(kw::TCanvas* canvas, TRect& layout) override {
    // The 8 px space, the 10 px name and the 8 px row take 12 + 15 + 12 = 39 px, the step that
    // ItemsStackInOneLayout checks.
    drawSpace(canvas, layout, 8);
    drawCentered(canvas, layout, 10, name_);
    drawRowInt(canvas, layout, 8, kRowSplit, "v", value_);
  }
  void evaluate(TEvaluateEvent* sink) override {
    // Counted before the possible throw, so evaluations shows that evaluate was called even on a
    // failing item.
    ++evaluations;
    if (fails_) kw::throwError("cannot evaluate %s", name_.c_str());
    report(sink, name_, static_cast<float>(value_));
  }
  // Each pair starts with the writer's separator, so the item's lines follow the dataset's "type"
  // and "time" lines with a comma, as in ExportTextOfTwoDatasets.
  std::string jsonPairs(JSON& json) override { return json.separator() + json.intPair(name_, value_); }
  void fillValues(TMapValues& values) override { values.setRaw(name_, static_cast<float>(value_)); }
  std::string getName() override { return name_; }
  int evaluations = 0;

private:
  std::string name_;
  int value_;
  bool fails_;
};

// An item that cannot name itself (like an N item whose key the calibration table lacks).
class NamelessItem : public FakeItem {
public:
  NamelessItem() : FakeItem("?", 0) {}
  // Throws before any return, so a dataset led by this item cannot name itself and its toJson
  // fails.
  std::string getName() override { kw::throwError("no name"); }
};

// A distinct type, so findItem<OtherItem> can be told apart from findItem<FakeItem>.
class OtherItem : public FakeItem {
public:
  using FakeItem::FakeItem;
};

// All datasets here share one fixed day and differ only in the clock time.
TVerdanixTime at(int h, int m, int s) { return TVerdanixTime::pack(2024, 5, 17, h, m, s); }

}  // namespace

// At size 10 each byte is 5 px wide, so "Fo" is 10 px wide and is centred at 10 + (120 - 10) / 2 =
// 65. Row labels and values are both indented 8 px from the start of their column.
TEST(DrawingSteps, CenteredLineAndRowColumns) {
  RecordingCanvas c;
  TRect r{10, 0, 130, 200};
  TTavoItem::drawCentered(&c, r, 10, "Fo");  // 2 bytes x 5 px, 15 px high
  EXPECT_EQ(r.Top, 15);
  TTavoItem::drawRowInt(&c, r, 8, TTavoItem::kRowSplit, "Backgr", 200);
  EXPECT_EQ(r.Top, 27);
  // 10 + 120 * 0.64999998 = 87.99999...: the value column starts at 87, its text at 95
  EXPECT_EQ(c.ops, (std::vector<std::string>{
                       "text 10 [10,0,130,15] 65,0 \"Fo\"",
                       "text 8 [10,15,87,27] 18,15 \"Backgr\"",
                       "text 8 [87,15,130,27] 95,15 \"200\"",
                   }));
}

// Numbers get fixed decimals, and NaN prints as "NAN". Unit and label texts are drawn as given, so
// "%", "%s%n" and "[%]" are never treated as printf formats.
TEST(DrawingSteps, NumberFormsAndUnitsAreNotFormats) {
  RecordingCanvas c;
  TRect r{0, 0, 400, 400};
  TTavoItem::drawCenteredInt(&c, r, 16, -250);
  TTavoItem::drawCenteredFloat(&c, r, 16, 0.8f, 2);
  TTavoItem::drawCenteredFloatUnit(&c, r, 16, 2.3456f, 2, "%");
  TTavoItem::drawCenteredFloatUnit(&c, r, 16, 1.0f, 1, "%s%n");
  TTavoItem::drawRowFloat(&c, r, 8, 0.5f, "Humidity [%]", std::numeric_limits<float>::quiet_NaN(), 2);
  TTavoItem::drawMore(&c, r);
  EXPECT_EQ(c.textsDrawn(), (std::vector<std::string>{"-250", "0.80", "2.35 %", "1.0 %s%n", "Humidity [%]",
                                                      "NAN", " . . . "}));
}

// With Top already at Bottom there is no room, so each step draws only the overflow line and
// leaves Top where it is. Glyphs at size 8 are 4 px wide, so the 7-byte line is 28 px wide and
// starts at 10 + (120 - 28) / 2 = 56.
TEST(DrawingSteps, OverflowDrawsOnlyTheMoreLineBelowBottom) {
  RecordingCanvas c;
  TRect r{10, 100, 130, 100};
  TTavoItem::drawCentered(&c, r, 10, "Fo");
  TTavoItem::drawRow(&c, r, 8, TTavoItem::kRowSplit, "a", "b");
  EXPECT_EQ(r.Top, 100);
  // " . . . " at size 8: 28 x 12, centred in the band under Bottom
  EXPECT_EQ(c.ops, (std::vector<std::string>(2, "text 8 [10,100,130,112] 56,100 \" . . . \"")));
  // A space still moves Top, from 100 to 106, but draws nothing.
  TTavoItem::drawSpace(&c, r, 4);
  EXPECT_EQ(r.Top, 106);
  EXPECT_EQ(c.ops.size(), 2u);
  TRect room{0, 0, 50, 100};
  // A layout with room left has no overflow, so drawOverflow returns false and draws nothing.
  EXPECT_FALSE(TTavoItem::drawOverflow(&c, room));
  EXPECT_EQ(c.ops.size(), 2u);
}

// The band sits at the foot of the rectangle: a 16 px black frame inset 2 px, a second frame 1 px
// further in, and a fill 1 px further in again. The brush colour is restored afterwards, Bottom
// moves up by 40 px and Top stays where it was.
TEST(DrawingSteps, ColourBandFramesAndFillsAndRaisesTheFoot) {
  RecordingCanvas c;
  c.setBrushColor(kw::clWindow);
  TRect r{0, 5, 100, 100};
  TTavoItem::drawColourBand(&c, r, kw::clRed);
  EXPECT_EQ(c.ops, (std::vector<std::string>{
                       "frame [2,82,98,98] #000000",
                       "frame [3,83,97,97] #000000",
                       "fill [4,84,96,96] #FF0000",
                   }));
  EXPECT_EQ(c.brushColor(), kw::clWindow);
  EXPECT_EQ(r.Bottom, 60);
  EXPECT_EQ(r.Top, 5);
}

TEST(Dataset, EmptyDatasetHasEmptyNameAndDrawsNothing) {
  TVerdanixTime t = at(9, 12, 5);
  // The null description holder makes setDescription a no-op and getDescription empty.
  TTavoDataset d(&t, nullptr);
  EXPECT_TRUE(d.isEmpty());
  EXPECT_EQ(d.getName(), "");
  EXPECT_EQ(d.getDescription(), "");
  d.setDescription("ignored");
  EXPECT_EQ(d.findItem<FakeItem>(), nullptr);
  RecordingCanvas c;
  d.draw(&c, TRect{0, 0, 120, 200});
  EXPECT_TRUE(c.ops.empty());
  TEvaluateEvent sink(&d);
  EXPECT_NO_THROW(d.evaluate(&sink));
  TMapValues m;
  d.fillValues(m);
  // Even with no items, fillValues writes "time" and "id" first and "description" last.
  EXPECT_EQ(m.keys, (std::vector<std::string>{"time", "id", "description"}));
  EXPECT_EQ(m["time"].format(), "9:12:05  17.5.2024");
  EXPECT_EQ(m["id"].format(), "");
  JSON j;
  nlohmann::json o = nlohmann::json::parse(d.toJson(j));
  EXPECT_EQ(o["type"], "");
  // The writer's indentation level returns to zero after a complete object.
  EXPECT_EQ(j.level, 0);
}

TEST(Dataset, ItemsStackInOneLayoutAndFindByType) {
  TVerdanixTime t = at(1, 2, 3);
  TTavoDataset d(&t, nullptr);
  FakeItem a("Fo", 1000), b("Ft", -250);
  OtherItem o("X", 1);
  d.add(&a);
  d.add(&b);
  d.add(&o);
  // The dataset takes its name from its first item.
  EXPECT_EQ(d.getName(), "Fo");
  EXPECT_EQ(d.findItem<OtherItem>(), &o);
  // OtherItem is also a FakeItem, but a was added first, so the first item whose type matches is
  // returned.
  EXPECT_EQ(d.findItem<FakeItem>(), &a);
  RecordingCanvas c;
  d.draw(&c, TRect{0, 0, 120, 200});
  // Each item draws three texts (name, label and value), so text 3 is the second item's name.
  ASSERT_EQ(c.texts.size(), 9u);
  // each item draws 12 (space) + 15 (name) + 12 (row) = 39 pixels below the previous one
  EXPECT_EQ(c.texts[3].text, "Ft");
  EXPECT_EQ(c.texts[3].y, 39 + 12);
  EXPECT_EQ(c.texts[6].y, 78 + 12);
}

TEST(Dataset, FillValuesInOrderLaterCellsReplaceEarlier) {
  TVerdanixTime t = at(1, 2, 3);
  TTavoDataset d(&t, nullptr);
  FakeItem a("Fo", 1000), b("id", 7), c("Fo", 5);
  d.add(&a);
  d.add(&b);
  d.add(&c);
  TMapValues m;
  d.fillValues(m);
  // An item whose key is already present overwrites that key's value but keeps its earlier
  // position. "description" is always appended after the items.
  EXPECT_EQ(m.keys, (std::vector<std::string>{"time", "id", "Fo", "description"}));
  EXPECT_EQ(m["Fo"].format(), "5");
  EXPECT_EQ(m["id"].format(), "7");  // an item's cell replaced the dataset's name
}

// One item's failure does not stop the loop: the other items are still evaluated and reported, and
// the first failure is rethrown to the caller afterwards.
TEST(Dataset, EvaluateReportsEveryValueAndAFailureSparesTheRest) {
  TVerdanixTime t = at(1, 2, 3);
  TTavoDataset d(&t, nullptr);
  FakeItem a("A", 1), bad("B", 2, true), c("C", 3);
  d.add(&a);
  d.add(&bad);
  d.add(&c);
  std::vector<std::string> seen;
  TEvaluateEvent sink(&d);
  // The sink hands each value over together with the dataset it was built for.
  sink.onValue = [&](TTavoDataset* ds, const std::string& name, float v) {
    EXPECT_EQ(ds, &d);
    seen.push_back(name + "=" + std::to_string(static_cast<int>(v)));
  };
  try {
    d.evaluate(&sink);
    FAIL() << "the failure must reach the caller";
  } catch (const kw::Exception& e) {
    EXPECT_STREQ(e.what(), "cannot evaluate B");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"A=1", "C=3"}));
  EXPECT_EQ(c.evaluations, 1);
  // a sink without onValue, or none at all, takes nothing
  TEvaluateEvent quiet(&d);
  TTavoDataset single(&t, nullptr);
  single.add(&a);
  EXPECT_NO_THROW(single.evaluate(&quiet));
  EXPECT_NO_THROW(single.evaluate(nullptr));
}

// beginArray indents by 4 and each object adds 4 more, with CRLF line ends. Spaces are removed
// from the keys, and "type" carries the first item's name, also without spaces.
TEST(Dataset, ExportTextOfTwoDatasets) {
  TVerdanixTime t1 = at(9, 12, 5), t2 = at(10, 0, 0);
  TTavoDataset d1(&t1, nullptr), d2(&t2, nullptr);
  FakeItem a("OD 680 nm", 3), b("Led A", -1);
  d1.add(&a);
  d2.add(&b);
  JSON j;
  std::string s = j.beginArray();
  s += d1.toJson(j);
  s += j.separator();
  s += d2.toJson(j);
  s += j.endArray();
  EXPECT_EQ(s,
            "[\r\n"
            "    {\r\n"
            "        \"type\":\"OD680nm\",\r\n"
            "        \"time\":\"9:12:05  17.5.2024\",\r\n"
            "        \"OD680nm\":3,\r\n"
            "        \"description\":\"\"\r\n"
            "    },\r\n"
            "    {\r\n"
            "        \"type\":\"LedA\",\r\n"
            "        \"time\":\"10:00:00  17.5.2024\",\r\n"
            "        \"LedA\":-1,\r\n"
            "        \"description\":\"\"\r\n"
            "    }\r\n"
            "]");
  EXPECT_EQ(nlohmann::json::parse(s).size(), 2u);
}

// When toJson throws, the writer is left at the level beginArray set, 4, so the next object
// indents correctly and endArray returns to 0. The text of the failed object is simply never
// appended.
TEST(Dataset, JsonOfAFailingDatasetLeavesTheWriterAsItWas) {
  TVerdanixTime t = at(1, 2, 3);
  TTavoDataset good(&t, nullptr), bad(&t, nullptr);
  FakeItem a("A", 1);
  NamelessItem n;
  good.add(&a);
  bad.add(&n);
  JSON j;
  std::string s = j.beginArray();
  EXPECT_THROW(bad.toJson(j), kw::Exception);
  EXPECT_EQ(j.level, 4);
  s += good.toJson(j);
  s += j.endArray();
  EXPECT_EQ(s.substr(0, 10), "[\r\n    {\r\n");
  EXPECT_EQ(j.level, 0);
  EXPECT_EQ(nlohmann::json::parse(s).size(), 1u);
}
