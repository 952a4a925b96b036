#include "exports/kwTextExport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "CapturedLog.h"
#include "ProtocolMeasurements.h"
#include "items/kwPData.h"
#include "records/kwRecords.h"
#include "vxSamples.h"

using namespace verdanix;

namespace {

// An item that writes the cells it is given.
class CellItem : public TTavoItem {
public:
  // Keeps the cell pairs in the order they are given, so a test can write the same names in a
  // different order and check that the export puts each one under its own column.
  CellItem(std::string name, std::vector<std::pair<std::string, TValue>> cells)
      : name_(std::move(name)), cells_(std::move(cells)) {}
  void draw(kw::TCanvas*, kw::TRect&) override {}
  void evaluate(TEvaluateEvent*) override {}
  std::string jsonPairs(JSON&) override { return {}; }
  // Writes each pair as it stands, so the item's cells are exactly those the test listed.
  void fillValues(TMapValues& values) override {
    for (const auto& [k, v] : cells_) values.set(k, v);
  }
  std::string getName() override { return name_; }

private:
  std::string name_;
  std::vector<std::pair<std::string, TValue>> cells_;
};

// An item whose name and cells cannot be had (like an N reading without its table row).
class BrokenItem : public CellItem {
public:
  // With nameThrows false only fillValues fails; with true getName fails as well. This covers a
  // failure both while the export gathers names and while it fills rows.
  explicit BrokenItem(bool nameThrows = false) : CellItem("N", {}), nameThrows(nameThrows) {}
  // Writes a cell before throwing, so a passing test shows that whatever a failing measurement
  // wrote never reaches the table.
  void fillValues(TMapValues& values) override {
    values.setRaw("partial", 1);
    kw::throwError("Unknown id for N-Table");
  }
  std::string getName() override {
    if (nameThrows) kw::throwError("Unknown id for N-Table");
    return "N";
  }
  bool nameThrows;
};

// The third TValue argument separates source cells from computed ones. The tests show source cells
// written only with sourceData and computed cells only with computedValues. Decimals set the
// printed precision, so computed(0.8123f, 3) prints as 0.812.
TValue raw(float v) { return TValue(v, 0, false); }
TValue computed(float v, int decimals) { return TValue(v, decimals, true); }

// Every export begins with this header. The file name line comes from the name passed to
// exportText.
const std::string kHead =
    "Verdanix ASCII Export File\n"
    "-----------------------------------\n"
    "File Name: Untitled - 1\n"
    "-----------------------------------\n";

// Datasets at 10:00, 10:01, ... of one day, each owning its items.
class Measurements {
public:
  // Deletes each dataset's items and then the dataset itself, because the tests hand freshly
  // allocated items to add and never free them elsewhere.
  ~Measurements() {
    for (auto* d : list) {
      for (auto* item : d->items) delete item;
      delete d;
    }
  }
  TTavoDataset* add(std::vector<TTavoItem*> items, TDescription* description = nullptr) {
    // The minute is the list's size before the push, so the first dataset is at 10:00:00 and the
    // third at 10:02:00. These are the times the expected rows spell out.
    TVerdanixTime t = TVerdanixTime::pack(2024, 5, 17, 10, static_cast<int>(list.size()), 0);
    auto* d = new TTavoDataset(&t, description);
    for (auto* item : items) d->add(item);
    list.push_back(d);
    return d;
  }
  TTavoDataset* addCurve(const std::string& name, std::vector<int> times, std::vector<int> values,
                         std::vector<TPData::TNumInfo> results) {
    // The curve measurement's id in the export is this protocol name, for example "OJIP".
    TProtocol p(name, 0);
    auto* m = new TPData(&p);
    m->times = std::move(times);
    m->values = std::move(values);
    m->results = std::move(results);
    return add({m});
  }
  // Exports into a memory stream and copies its buffer into a string, so tests can compare the
  // whole output, header included.
  std::string exported(const TParameters& params) const {
    kw::TMStream stream;
    exportText(stream, list, "Untitled - 1", params);
    return std::string(reinterpret_cast<const char*>(stream.buffer()), static_cast<size_t>(stream.size()));
  }
  TDataList list;
};

// items is the set of measurement names to export. The three flags choose the source columns, the
// computed columns and the description column.
TParameters chosen(std::set<std::string> items, bool source, bool computedValues, bool description = false) {
  TParameters p;
  p.items = std::move(items);
  p.sourceData = source;
  p.computedValues = computedValues;
  p.description = description;
  return p;
}

}  // namespace

// Columns appear in first-seen order. The description column follows the first measurement's
// cells, and later cell names are appended after it. Each row ends with a tab, and cells a
// measurement lacks stay empty.
TEST(TextExport, StandardTableByteForByte) {
  Measurements m;
  m.add({new CellItem("A", {{"A", raw(1500)}})});
  m.add({new CellItem("B", {{"B", computed(0.8123f, 3)}})});
  EXPECT_EQ(m.exported(chosen({"A", "B"}, true, true)),
            kHead +
                "index\ttime\tid\tA\tdescription\tB\t\n"
                "1\t10:00:00  17.5.2024\tA\t1500\t\t\t\n"
                "2\t10:01:00  17.5.2024\tB\t\t\t0.812\t\n");
}

// index and time are always written, while id, source cells and description depend on the flags.
// Without source, id and A vanish; without computed, B vanishes.
TEST(TextExport, ColumnsChosenBySourceComputedAndDescription) {
  Measurements m;
  m.add({new CellItem("A", {{"A", raw(1500)}})});
  m.add({new CellItem("B", {{"B", computed(0.8123f, 3)}})});
  const struct {
    bool source, computedValues, description;
    std::string table;
  } cases[] = {
      {false, true, false,
       "index\ttime\tB\t\n"
       "1\t10:00:00  17.5.2024\t\t\n"
       "2\t10:01:00  17.5.2024\t0.812\t\n"},
      {false, false, true,
       "index\ttime\tdescription\t\n"
       "1\t10:00:00  17.5.2024\t\t\n"
       "2\t10:01:00  17.5.2024\t\t\n"},
      {true, false, false,
       "index\ttime\tid\tA\tdescription\t\n"
       "1\t10:00:00  17.5.2024\tA\t1500\t\t\n"
       "2\t10:01:00  17.5.2024\tB\t\t\t\n"},
  };
  // The streamed flags name the failing case in the test output.
  for (const auto& c : cases)
    EXPECT_EQ(m.exported(chosen({"A", "B"}, c.source, c.computedValues, c.description)), kHead + c.table)
        << c.source << c.computedValues << c.description;
  // a measurement whose name was not chosen is left out, its columns too
  EXPECT_EQ(m.exported(chosen({"B"}, true, true)), kHead +
                                                       "index\ttime\tid\tB\tdescription\t\n"
                                                       "2\t10:01:00  17.5.2024\tB\t0.812\t\t\n");
}

// The results' fourth field decides whether a result is exported at all: Fk, with false, never
// appears. Rows are keyed by sample time and result name, and each measurement fills its own
// column.
TEST(TextExport, CurveMeasurementsGoIntoTheTransposedTable) {
  Measurements m;
  m.addCurve("OJIP", {101, 201}, {480, 2400}, {{"Fo", "Fo=F{20 us}", 480, true, false, 0},
                                               {"Fk", "Fk=F{300 us}", 900, false, false, 0},
                                               {"Fv/Fm", "Fv/Fm=Fv/Fm", 0.8, true, true, 3}});
  m.addCurve("QY", {100001}, {512}, {{"QY", "QY=Fv/Fm", 0.75, true, true, 3}});
  m.add({new CellItem("A", {{"A", raw(7)}})});
  const std::string curveTime0 = "10:00:00  17.5.2024", curveTime1 = "10:01:00  17.5.2024";

  // Since only curve measurements are chosen, the standard table is an empty line. The description
  // row follows the first measurement's rows, and QY's rows are appended after it.
  EXPECT_EQ(m.exported(chosen({"OJIP", "QY"}, true, true)),
            kHead + "\n" +                            // no measurement without a curve chosen
                "index\t1\t2\t\n"                     // positions in the collection
                "time\t" + curveTime0 + "\t" + curveTime1 + "\t\n"
                "id\tOJIP\tQY\t\n"
                "101\t480\t\t\n"
                "201\t2400\t\t\n"
                "Fo\t480\t\t\n"
                "Fv/Fm\t0.800\t\t\n"
                "description\t\t\t\n"
                "100001\t\t512\t\n"
                "QY\t\t0.750\t\n");
  // Without source data the index, id, sample rows and description go, but the result rows and the
  // time row stay.
  EXPECT_EQ(m.exported(chosen({"OJIP", "QY"}, false, true)),
            kHead + "\n" +
                "time\t" + curveTime0 + "\t" + curveTime1 + "\t\n"
                "Fo\t480\t\t\n"
                "Fv/Fm\t0.800\t\t\n"
                "QY\t\t0.750\t\n");
  // the measurement after two curve measurements is the third of the collection
  std::string all = m.exported(chosen({"OJIP", "QY", "A"}, true, false));
  // rfind with position 0 only matches at the start, so this checks the output's prefix. A's index
  // 3 is its position in the whole collection, counting the curve measurements before it.
  EXPECT_EQ(all.rfind(kHead +
                          "index\ttime\tid\tA\tdescription\t\n"
                          "3\t10:02:00  17.5.2024\tA\t7\t\t\n"
                          "index\t1\t2\t\n",
                      0),
            0u)
      << all;
}

// A measurement whose name or cells throw is dropped with its row and its partial cell. Indexes
// keep the collection positions, so the rows read 1 and 4.
TEST(TextExport, AMeasurementThatCannotGiveItsCellsIsLeftOut) {
  vxtest::CapturedLog log;
  Measurements m;
  m.add({new CellItem("A", {{"A", raw(1)}})});
  m.add({new BrokenItem()});
  m.add({new BrokenItem(true)});
  m.add({new CellItem("A", {{"A", raw(4)}})});
  EXPECT_EQ(m.exported(chosen({"A", "N"}, true, false)), kHead +
                                                            "index\ttime\tid\tA\tdescription\t\n"
                                                            "1\t10:00:00  17.5.2024\tA\t1\t\t\n"
                                                            "4\t10:03:00  17.5.2024\tA\t4\t\t\n");
  // The logged number is the 1-based position of the measurement, and the message carries the
  // exception text.
  EXPECT_NE(log.text().find("measurement 2 left out: Unknown id for N-Table"), std::string::npos);
  EXPECT_NE(log.text().find("measurement 3 left out"), std::string::npos);
  // each failure is logged once, though the rows are made after the names are known
  const std::string text = log.text();
  // Equal first and last positions mean the message appears once.
  EXPECT_EQ(text.find("measurement 2 left out"), text.rfind("measurement 2 left out"));
}

// A measurement's cells land under their own names whatever order it writes them in, in
// both tables.
TEST(TextExport, CellsGoUnderTheirNamesWhateverTheirOrder) {
  // Y and X are placed by name in the second row although they arrive in reverse, and Z, first
  // seen there, becomes a new column after description.
  Measurements m;
  m.add({new CellItem("A", {{"X", raw(1)}, {"Y", raw(2)}})});
  m.add({new CellItem("A", {{"Z", raw(5)}, {"Y", raw(4)}, {"X", raw(3)}})});
  m.addCurve("OJIP", {101}, {480}, {{"Fo", "Fo=F", 480, true, false, 0}});
  m.addCurve("OJIP", {201, 101}, {900, 470}, {{"Fo", "Fo=F", 470, true, false, 0}});
  // In the transposed table the sample time 101 from the second curve measurement joins the
  // existing 101 row. 201 is first seen after the first measurement's rows, so it comes after
  // description.
  EXPECT_EQ(m.exported(chosen({"A", "OJIP"}, true, false)),
            kHead +
                "index\ttime\tid\tX\tY\tdescription\tZ\t\n"
                "1\t10:00:00  17.5.2024\tA\t1\t2\t\t\t\n"
                "2\t10:01:00  17.5.2024\tA\t3\t4\t\t5\t\n"
                "index\t3\t4\t\n"
                "time\t10:02:00  17.5.2024\t10:03:00  17.5.2024\t\n"
                "id\tOJIP\tOJIP\t\n"
                "101\t480\t470\t\n"
                "description\t\t\t\n"
                "201\t\t900\t\n");
}

// selected counts in the list passed in, which here includes the empty time record. The chosen
// measurement is written as index 1.
TEST(TextExport, SelectedOnlyWritesOneMeasurementOrNothing) {
  Measurements m;
  m.add({new CellItem("A", {{"A", raw(1)}})});
  m.add({});  // a time record without items
  m.add({new CellItem("A", {{"A", raw(3)}})});
  TParameters p = chosen({"A"}, true, false);
  p.selectedOnly = true;
  p.selected = 2;  // position in the view's list; written as the first of the collection
  EXPECT_EQ(m.exported(p), kHead +
                               "index\ttime\tid\tA\tdescription\t\n"
                               "1\t10:02:00  17.5.2024\tA\t3\t\t\n");
  // Position 1 is the time record without items, so nothing is exported. The file is still
  // created, with no header and zero bytes.
  p.selected = 1;
  vxtest::TempFolder folder;
  std::string path = folder.file("export.txt");
  exportTextFile(path, m.list, "Untitled - 1", p);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// Tabs, carriage returns and line feeds in ids, cell names, cell values and descriptions become
// spaces, one per character. So "leaf\t3\r\nshaded" is written as "leaf 3  shaded". Percent signs
// in an id are written unchanged.
TEST(TextExport, CellTextsNeverBreakTheTable) {
  // a record with one measurement whose note holds a tab and a line break
  vxsamples::ImageWriter w;
  w.time({2024, 5, 17, 10, 0, 0}).par64(5);
  kw::TRef<TVerdanixRecord16> record(new TVerdanixRecord16(
      TVxData::copyImage(w.bytes().data(), static_cast<int>(w.bytes().size())), static_cast<int>(w.bytes().size()),
      nullptr));
  record->setDescription(0, "leaf\t3\r\nshaded");
  Measurements m;
  // The description refers to entry 0 of the record, which is why getDescription returns the text
  // set on the record.
  TTavoDataset* d = m.add({new CellItem("Humidity [%] %s%n", {{"Humidity [%]", raw(61)}, {"Note\tx", TValue("a\nb")}})},
                          new TDescription(record.get(), 0));
  EXPECT_EQ(d->getDescription(), "leaf\t3\r\nshaded");
  EXPECT_EQ(m.exported(chosen({"Humidity [%] %s%n"}, true, false)),
            kHead +
                "index\ttime\tid\tHumidity [%]\tNote x\tdescription\t\n"
                "1\t10:00:00  17.5.2024\tHumidity [%] %s%n\t61\ta b\tleaf 3  shaded\t\n");
}

// The written file matches the in-memory export. A path in a missing folder throws kw::Exception.
TEST(TextExport, FileIsReplacedOnlyWhenWritten) {
  Measurements m;
  m.add({new CellItem("A", {{"A", raw(1)}})});
  vxtest::TempFolder folder;
  std::string path = folder.file("data.txt");
  exportTextFile(path, m.list, "Untitled - 1", chosen({"A"}, true, false));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, m.exported(chosen({"A"}, true, false)));
  // a folder that does not exist: the failure is reported
  EXPECT_THROW(exportTextFile(folder.file("missing/data.txt"), m.list, "x", chosen({"A"}, true, false)),
               kw::Exception);
  // nothing but the export is left in the folder (no temporary file)
  int files = 0;
  // Counts only regular files, so the one expected file is the first export and no temporary file
  // is left over.
  for (const auto& e : std::filesystem::directory_iterator(folder.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

// Exports every dataset of a demo image and checks the shape of both tables rather than their
// exact text.
TEST(TextExport, DemoImageKeepsTheTableShape) {
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxtest::ImageDatasets image(vxsamples::demoImage().image);
  TParameters p = chosen({}, true, true);
  size_t plain = 0, curves = 0;
  for (auto* d : image.datasets) {
    // Measurements whose evaluation or name throws are not added to the chosen names.
    try {
      d->evaluate(nullptr);
      p.items.insert(d->getName());
      (d->findPData() ? curves : plain) += 1;
    } catch (const kw::Exception&) {
      // N readings without a calibration table have no name; the export leaves them out
    }
  }
  ASSERT_EQ(curves, 4u);
  ASSERT_GT(plain, 10u);
  kw::TMStream stream;
  exportText(stream, image.datasets, "demo.dat", p);
  std::string out(reinterpret_cast<const char*>(stream.buffer()), static_cast<size_t>(stream.size()));
  // Lines end with a bare line feed only.
  ASSERT_EQ(out.find('\r'), std::string::npos);
  ASSERT_EQ(out.rfind("Verdanix ASCII Export File\n-----------------------------------\nFile Name: demo.dat\n", 0), 0u);

  std::istringstream lines(out);
  std::string line;
  // After the four header lines, the fifth line is the standard table's header.
  for (int i = 0; i < 5; ++i) std::getline(lines, line);
  // the standard table: every row has the header's cells, each followed by a tab
  const auto columns = std::count(line.begin(), line.end(), '\t');
  EXPECT_EQ(line.rfind("index\ttime\tid\t", 0), 0u) << line;
  EXPECT_NE(line.find("\tTemperature [\xB0" "C]\t"), std::string::npos) << line;  // Windows-1252
  size_t rows = 0;
  // Reads standard rows until the transposed table's first line, which starts with "index\t" and
  // stays in line for the loop below.
  while (std::getline(lines, line) && line.rfind("index\t", 0) != 0) {
    ++rows;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), columns) << line;
  }
  EXPECT_EQ(rows, plain);
  // the transposed table: a name and one cell for each of the four curve measurements
  size_t names = 0;
  bool sawQY = false;
  do {
    ++names;
    // Five tabs: the row name and four curve cells, each followed by a tab.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 5) << line;
    EXPECT_EQ(line.back(), '\t');
    if (line.rfind("QY\t", 0) == 0) sawQY = true;
  } while (std::getline(lines, line));
  EXPECT_TRUE(sawQY);
  EXPECT_GT(names, 410u);
}
