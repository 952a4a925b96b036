/*
 * Exercises the measurement class TPData along the whole path a reading takes: a protocol program
 * and numbered data blocks go in, parseData walks the program into parallel times and values,
 * formulas turn that curve into named results, and draw, jsonPairs and fillValues show the visible
 * ones. The helpers at the top build programs and blocks byte by byte, so each case can state the
 * curve it expects. Some tests change shared state (the general settings, the static scroll
 * offset, the formula list singleton) and put it back before they end. The demo image tests run
 * evaluate on real datasets and check that the results agree with their curves.
 */
#include "items/kwPData.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CapturedLog.h"
#include "ProtocolMeasurements.h"
#include "RecordingCanvas.h"
#include "formulas/kwFormulaList.h"
#include "core/kwXml.h"
#include "vxSamples.h"
#include "vxCp1252.h"
#include "vxSettings.h"

using namespace verdanix;
using Bytes = std::vector<unsigned char>;
using Blocks = std::vector<std::pair<int, Bytes>>;

namespace {

// Builds the protocol from the program bytes and the name, then adds the blocks in the listed
// order; the walk reads blocks in sequence, so that order decides which opcode gets which samples.
std::unique_ptr<TPData> measurement(const Bytes& program, const Blocks& blocks, const std::string& name = "TEST") {
  TProtocol p(name, program.data(), static_cast<int>(program.size()));
  auto m = std::make_unique<TPData>(&p);
  for (const auto& [id, bytes] : blocks) m->addData(id, bytes.data(), static_cast<int>(bytes.size()));
  return m;
}

// Two bytes per sample, high byte first, so 500 becomes 0x01, 0xF4; bits above 16 are lost.
Bytes be16(std::vector<int> samples) {
  Bytes b;
  for (int s : samples) {
    b.push_back(static_cast<unsigned char>(s >> 8));
    b.push_back(static_cast<unsigned char>(s));
  }
  return b;
}

// Four bytes per sample, most significant first; going through uint32_t keeps the two's complement
// bytes, so -2 becomes FF FF FF FE.
Bytes be32(std::vector<int32_t> samples) {
  Bytes b;
  for (int32_t s : samples)
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<unsigned char>(static_cast<uint32_t>(s) >> shift));
  return b;
}

// A DMA-measure opcode (13, 16, 21 or 22) with its period and count.
Bytes dma(int op, int period, int count) {
  // Nine bytes: the opcode, parameter bytes 1 and 0, the period and the count as 16-bit big-endian
  // words, then two zero bytes.
  return {static_cast<unsigned char>(op), 1, 0, static_cast<unsigned char>(period >> 8), static_cast<unsigned char>(period),
          static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count), 0, 0};
}
// Opcode 9 followed by its two parameter bytes.
const Bytes kFT = {9, 0, 10};
// Opcode 10 followed by its four parameter bytes.
const Bytes kQY = {10, 0, 10, 255, 10};

// Takes the left operand by value, so chaining such as dma(...) + kFT never changes the named
// constants.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Settings that answer true to IsInverted; the other answers are fixed, so only the inversion
// differs from the defaults.
class Inverted : public vx::TGeneralSettings {
public:
  bool IsInverted() const override { return true; }
  bool IsAddToOpened() const override { return true; }
  bool IsSingleGraph() const override { return true; }
  bool IsMemoryErase() const override { return false; }
  bool IsGPSVisible() const override { return false; }
};

// One walk case: the message printed on failure, the program and blocks fed in, and the times and
// values parseData must produce.
struct WalkCase {
  const char* what;
  Bytes program;
  Blocks blocks;
  std::vector<int> times;
  std::vector<int> values;
};

}  // namespace

TEST(ProtocolWalk, CurveFromProgramAndBlocks) {
  // 65535 * 255 = 16711425, the delay that DELAY bytes FF FF FF give (see the parser tests).
  const uint32_t longDelay = 65535u * 255u;
  Bytes delays;
  // 258 maximal DELAY opcodes add up to more than 2^32 microseconds.
  for (int i = 0; i < 258; ++i) delays = delays + Bytes{12, 255, 255, 255};
  // Unsigned arithmetic wraps: 1 + 258 * 16711425 = 4311547651, minus 2^32 gives 16580355, which
  // is the time the trailing FT must report.
  const int wrapped = static_cast<int32_t>(1u + 258u * longDelay);

  // A trailing FT opcode marks the time the next opcode starts at.
  const std::vector<WalkCase> cases = {
      {"13 samples from t0 + period, next opcode after one more period and 300 us",
       dma(13, 100, 3) + kFT, {{13, be32({10, 20, 30})}}, {101, 201, 301, 701}, {10, 20, 30, 0}},
      {"21 samples at the same times, next opcode right after the last",
       dma(21, 100, 3) + kFT, {{13, be32({10, 20, 30})}}, {101, 201, 301, 301}, {10, 20, 30, 0}},
      {"FT drops the upper four bits, next opcode 7600 us later",
       kFT + kFT, {{8, {0x1F, 0xFF, 0x00, 0x10, 0x00, 0x05, 0x00, 0x02}}}, {1, 7601}, {4079, 3}},
      {"QY gives two points 800 ms apart, next opcode 820.3 ms later",
       kQY + kFT, {{8, be16({500, 50, 2500, 50, 7, 2})}}, {1, 800001, 820301}, {450, 2450, 5}},
      {"32-bit samples are signed", dma(21, 1, 2), {{13, be32({-2, INT32_MIN})}}, {2, 3}, {-2, INT32_MIN}},
      {"12-bit blocks 130 and 32-bit blocks 140", dma(21, 1, 1) + dma(21, 1, 1),
       {{130, {0xF1, 0x23, 0, 0, 0, 0, 0, 0}}, {140, be32({7, 0, 0, 0})}}, {2, 3}, {0x123, 0}},
      {"a block 8 read by opcode 13 is skipped by four more bytes",
       dma(13, 10, 2) + dma(21, 10, 1), {{8, be16({1, 2, 4095, 4095})}, {8, be16({3})}}, {11, 21, 341}, {1, 2, 3}},
      {"a block 13 is not", dma(13, 10, 2) + dma(21, 10, 1), {{13, be32({1, 2, 3})}, {13, be32({99})}},
       {11, 21, 341}, {1, 2, 3}},
      {"the first opcode uses up block 0, the second reads block 1", dma(21, 1, 4) + dma(21, 1, 4),
       {{8, be16({1, 2, 3, 4})}, {8, be16({5, 6, 7, 8})}}, {2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"a block without sample form yields zeros and is never left", dma(21, 1, 2) + dma(21, 1, 1),
       {{131, {9, 10, 11, 12}}, {8, be16({7})}}, {2, 3, 4}, {0, 0, 0}},
      {"samples beyond the last block's data read 0", dma(21, 1, 3), {{8, be16({5})}}, {2, 3, 4}, {5, 0, 0}},
      {"the microsecond clock wraps at 32 bits", delays + kFT, {{8, be16({9, 4})}}, {wrapped}, {5}},
      {"DELAY moves the clock, LED opcodes do not", Bytes{12, 0, 10, 3, 5, 0, 10} + kFT,
       {{8, be16({9, 4})}}, {31}, {5}},
  };
  // For the first case the walk starts at 1 us, so the three period-100 samples sit at 101, 201
  // and 301, and the FT that follows is reported at 701.
  for (const WalkCase& c : cases) {
    // A fresh measurement per case, so no curve carries over from the case before.
    auto m = measurement(c.program, c.blocks);
    m->parseData();
    EXPECT_EQ(m->times, c.times) << c.what;
    EXPECT_EQ(m->values, c.values) << c.what;
  }
  // Recomputes the wrapped time in 64 bits and reduces it mod 2^32, so the expected value itself
  // does not rest on the 32-bit wrap it is testing.
  EXPECT_EQ(static_cast<uint32_t>(wrapped), static_cast<uint32_t>((1ull + 258ull * longDelay) % (1ull << 32)));
}

TEST(ProtocolWalk, NoBlocksNoCurve) {
  // The program asks for five samples but no block exists, so the curve stays empty rather than
  // filling with zeros.
  auto m = measurement(dma(21, 10, 5), {});
  m->parseData();
  EXPECT_TRUE(m->times.empty());
  EXPECT_TRUE(m->values.empty());
}

TEST(ProtocolWalk, InvertedSettingTurnsOnlyMeasuredSamples) {
  Inverted inverted;
  // Installs the inverted settings and keeps the old ones so they can be put back.
  vx::TGeneralSettings* before = vx::setGeneralSettings(&inverted);
  auto m = measurement(dma(21, 1, 1) + dma(13, 1, 1) + kFT + kQY,
                       {{13, be32({100, -1})}, {8, be16({50, 20, 500, 50, 2500, 50})}});
  m->parseData();
  // Restored before the expectations, so the settings never stay swapped for later tests.
  vx::setGeneralSettings(before);
  // 4095 - s for the DMA samples (also of 32 bits, also negative ones), never for FT and QY
  EXPECT_EQ(m->values, (std::vector<int>{3995, 4096, 30, 450, 2450}));
}

TEST(ProtocolWalk, SamplesWithoutDataEndTheWalk) {
  vxtest::CapturedLog log;
  // Each opcode asks for 65535 samples, but the only block is a 131, which has no sample form.
  auto m = measurement(dma(21, 1, 65535) + dma(21, 1, 65535) + dma(21, 1, 65535), {{131, {1, 2, 3, 4}}});
  m->parseData();
  EXPECT_GT(m->times.size(), 0u);
  // The walk stops early instead of producing all three opcodes' worth of zero points, and it says
  // so in the log.
  EXPECT_LT(m->times.size(), 3u * 65535u);
  EXPECT_EQ(m->times.size(), m->values.size());
  EXPECT_NE(log.text().find("curve ends after"), std::string::npos);
}

TEST(ProtocolMeasurement, NameUpToTheFirstZeroByte) {
  // The ten-byte name keeps its zero bytes, yet getName stops at the first one; an all-zero or
  // empty name falls back to "UNKNOWN".
  EXPECT_EQ(measurement({}, {}, std::string("ABC\0\0\0\0\0\0\0", 10))->getName(), "ABC");
  EXPECT_EQ(measurement({}, {}, std::string(10, '\0'))->getName(), "UNKNOWN");
  EXPECT_EQ(measurement({}, {}, "")->getName(), "UNKNOWN");
}

// ---------------------------------------------------------------- formulas

namespace {

// Wraps the FORMULA elements in a NUMERIX root with one child of type none, the shape
// evaluateFormulas is given here.
std::unique_ptr<kw::TXmlTree> formulaTree(const std::string& formulas) {
  auto tree = std::make_unique<kw::TXmlTree>();
  tree->loadText("<NUMERIX><T type=\"none\">" + formulas + "</T></NUMERIX>");
  return tree;
}

// Collects what an evaluation reports: every onValue in call order, the number of onCurve calls,
// and the point count of the last curve.
struct Reported {
  std::vector<std::pair<std::string, float>> values;
  int curves = 0;
  size_t curvePoints = 0;
  // The lambdas capture this, so the Reported object must outlive every use of the event it
  // returns.
  TEvaluateEvent sink() {
    TEvaluateEvent e(nullptr);
    e.onValue = [this](TTavoDataset*, const std::string& name, float v) { values.emplace_back(name, v); };
    // Also checks that each reported curve has as many times as values.
    e.onCurve = [this](TTavoDataset*, std::vector<int>* t, std::vector<int>* v) {
      ++curves;
      curvePoints = t->size();
      EXPECT_EQ(t->size(), v->size());
    };
    return e;
  }
};

// Keyed by var, so a later result with the same name replaces an earlier one.
std::map<std::string, double> byName(const TPData& m) {
  std::map<std::string, double> r;
  for (const auto& n : m.results) r[n.var] = n.value;
  return r;
}

}  // namespace

TEST(ProtocolFormulas, ResultsInFormulaOrderWithTheirAttributes) {
  vxtest::CapturedLog log;
  auto m = measurement({}, {});
  // The curve is set directly, without parseData: the maximum value 30 lies at time 20.
  m->times = {10, 20, 30};
  m->values = {5, 30, 12};
  auto tree = formulaTree(
      "<FORMULA var=\"X\" term=\"max(F)==1\" accuracy=\"1\"/>"     // the term ends at the next '=': the time of the maximum
      "<FORMULA var=\"Half X\" term=\"X/2\" accuracy=\"3\" visible=\"false\"/>"
      "<FORMULA var=\"Bad\" term=\"nosuch(F)\"/>"                 // fails: no result
      "<FORMULA var=\"Big\" term=\"1e300\"/>"                     // beyond float: no result
      "<FORMULA var=\"Y\" term=\"X*2\" accuracy=\"2\" export=\"true\"/>");
  Reported got;
  TEvaluateEvent sink = got.sink();
  // Of the five formulas only X, Half X and Y leave a result: Bad names no known function and Big
  // does not fit a float.
  m->evaluateFormulas(&sink, tree.get());

  // An assertion, so the indexing below never runs past the end.
  ASSERT_EQ(m->results.size(), 3u);
  EXPECT_EQ(m->results[0].var, "X");
  // The stored formula is the var, '=', then the term.
  EXPECT_EQ(m->results[0].formula, "X=max(F)==1");
  // The term max(F) gives the time of the maximum, 20; Half X is then 10 and Y is 40.
  EXPECT_EQ(m->results[0].value, 20);
  EXPECT_EQ(m->results[0].accuracy, 1);
  EXPECT_TRUE(m->results[0].visible);
  EXPECT_EQ(m->results[1].var, "Half X");
  EXPECT_EQ(m->results[1].value, 10);
  EXPECT_FALSE(m->results[1].visible);
  EXPECT_EQ(m->results[2].var, "Y");
  EXPECT_EQ(m->results[2].value, 40);
  EXPECT_TRUE(m->results[2].exported);
  // every result is reported, hidden ones too
  EXPECT_EQ(got.values, (std::vector<std::pair<std::string, float>>{{"X", 20.0f}, {"Half X", 10.0f}, {"Y", 40.0f}}));
  // The formula dropped for its size is named in the log.
  EXPECT_NE(log.text().find("Big"), std::string::npos);
}

TEST(ProtocolFormulas, EmptyCurveGivesResultsOnlyForTermsWithoutF) {
  auto m = measurement({}, {});
  auto tree = formulaTree("<FORMULA var=\"M\" term=\"max(F)\"/><FORMULA var=\"K\" term=\"7\"/>");
  // No curve, so max(F) has nothing to work on and only the constant K gets a result; a null sink
  // is accepted.
  m->evaluateFormulas(nullptr, tree.get());
  EXPECT_EQ(byName(*m), (std::map<std::string, double>{{"K", 7}}));
  // A null tree leaves no results, and the earlier K result is gone as well.
  m->evaluateFormulas(nullptr, nullptr);
  EXPECT_TRUE(m->results.empty());
}

TEST(ProtocolFormulas, TwoSamplesAtOneTimeLeaveTheMeasurementWithoutResults) {
  // Loads the default protocols before the two test protocols are added to the same list.
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  // Two known protocols: one whose DMA opcode has period 0 (its two samples share one time)
  // and the same with period 1.
  auto* list = TFormulaList::instance();
  // The two programs differ only in their period bytes, which comparison does look at, so each
  // measurement is matched to its own protocol.
  const Bytes zero = dma(21, 0, 2), one = dma(21, 1, 2);
  for (const Bytes* program : {&zero, &one}) {
    // Protocols and trees are pushed in pairs, so both vectors grow by two and entry i of one goes
    // with entry i of the other.
    list->protocols.push_back(new TProtocol("P", program->data(), static_cast<int>(program->size())));
    auto* tree = new kw::TXmlTree();
    tree->loadText("<NUMERIX><Z type=\"none\"><FORMULA var=\"K\" term=\"7\"/></Z></NUMERIX>");
    list->formulaTrees.push_back(tree);
  }

  vxtest::CapturedLog log;
  auto bad = measurement(zero, {{8, be16({1, 2})}}, "ZERO");
  Reported got;
  TEvaluateEvent sink = got.sink();
  // With period 0 both samples share one time; evaluation must not throw.
  EXPECT_NO_THROW(bad->evaluate(&sink));
  EXPECT_EQ(got.curves, 1);  // the curve was still reported
  EXPECT_EQ(got.curvePoints, 2u);
  // The constant K gets no result either: the whole measurement is left without results, and its
  // name appears in the log.
  EXPECT_TRUE(bad->results.empty());
  EXPECT_TRUE(got.values.empty());
  EXPECT_NE(log.text().find("ZERO"), std::string::npos);

  auto good = measurement(one, {{8, be16({1, 2})}}, "ONE");
  // Period 1 gives two distinct times, so the same formula yields K = 7.
  good->evaluate(nullptr);
  EXPECT_EQ(byName(*good), (std::map<std::string, double>{{"K", 7}}));

  // Removes and deletes what this test added, last in first out, so later tests see the list as it
  // was.
  for (int i = 0; i < 2; ++i) {
    delete list->protocols.back();
    list->protocols.pop_back();
    delete list->formulaTrees.back();
    list->formulaTrees.pop_back();
  }
}

TEST(ProtocolFormulas, WithoutBlocksTheEmptyCurveIsStillReported) {
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  // The program asks for five samples, but there are no blocks.
  auto m = measurement(dma(21, 10, 5), {}, "EMPTY");
  Reported got;
  TEvaluateEvent sink = got.sink();
  m->evaluate(&sink);
  EXPECT_EQ(got.curves, 1);
  // The empty curve is still passed to onCurve, with zero points.
  EXPECT_EQ(got.curvePoints, 0u);
  EXPECT_TRUE(m->results.empty());
  TMapValues cells;
  // No times and no results, so there are no cells either.
  m->fillValues(cells);
  EXPECT_TRUE(cells.empty());
}

TEST(ProtocolFormulas, UnknownOpcodeLeavesTheMeasurementWithItsCurveSoFar) {
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxtest::CapturedLog log;
  // The bytes 99, 0 after the DMA opcode form an opcode the parser does not know.
  auto m = measurement(dma(21, 10, 2) + Bytes{99, 0}, {{8, be16({1, 2})}}, "ODD");
  Reported got;
  TEvaluateEvent sink = got.sink();
  EXPECT_NO_THROW(m->evaluate(&sink));
  // The two samples before the unknown opcode stay as the curve.
  EXPECT_EQ(m->times, (std::vector<int>{11, 21}));
  EXPECT_EQ(got.curves, 1);
  EXPECT_TRUE(m->results.empty());
  // The error is logged with the opcode and with the measurement's name instead of escaping
  // evaluate.
  EXPECT_NE(log.text().find("unknown CMD 99"), std::string::npos);
  EXPECT_NE(log.text().find("ODD"), std::string::npos);
}

// ---------------------------------------------------------------- the sample image

TEST(ProtocolSamples, EveryMeasurementOfTheDemoGetsItsFormulaResults) {
  // Keeps the folder so the saved unknown program can be read back at the end.
  const std::string& folder = vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxsamples::Sample demo = vxsamples::demoImage();
  vxtest::ImageDatasets image(demo.image);
  std::vector<TPData*> ms = image.measurements();
  ASSERT_EQ(ms.size(), 4u);

  // Expected sizes per protocol name; CUSTOM has a curve but no formulas give it results.
  const std::map<std::string, std::pair<size_t, size_t>> expected = {
      // name: curve points, formula results
      {"OJIP", {410, 16}}, {"NPQ", {780, 29}}, {"QY", {2, 4}}, {"CUSTOM", {31, 0}}};
  std::string json = "[";
  for (TTavoDataset* d : image.datasets) {
    TPData* m = d->findPData();
    if (!m) continue;
    Reported got;
    TEvaluateEvent sink = got.sink();
    // The dataset is set on the sink so callbacks can tell which dataset reported.
    sink.dataset = d;
    d->evaluate(&sink);
    auto want = expected.at(m->getName());
    EXPECT_EQ(m->times.size(), want.first) << m->getName();
    EXPECT_EQ(m->results.size(), want.second) << m->getName();
    EXPECT_EQ(got.values.size(), m->results.size()) << m->getName();
    // Every result must be finite; a NaN or infinity would also break the JSON below.
    for (const auto& r : m->results) EXPECT_TRUE(std::isfinite(r.value)) << m->getName() << " " << r.var;

    // cells: one per curve time (a later point at the same time replaces the cell), then the
    // visible results
    TMapValues cells;
    m->fillValues(cells);
    size_t visible = 0;
    for (const auto& r : m->results) visible += r.visible;
    // The set removes repeated times, since a repeated time fills one cell, not two.
    EXPECT_EQ(cells.size(), std::set<int>(m->times.begin(), m->times.end()).size() + visible) << m->getName();
    JSON writer;
    // A comma before every object except the first keeps the array valid.
    if (json.size() > 1) json += ",";
    json += d->toJson(writer);
  }
  json += "]";
  nlohmann::json parsed;
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(json)) << json.substr(0, 2000);
  ASSERT_EQ(parsed.size(), 4u);
  EXPECT_EQ(parsed[0]["type"], "OJIP");

  // the values follow from the curves
  auto ojip = byName(*ms[0]);
  // Checks relations between results rather than fixed numbers, so a change in the demo data does
  // not break it.
  EXPECT_DOUBLE_EQ(ojip["Fv"], ojip["Fm"] - ojip["Fo"]);
  EXPECT_DOUBLE_EQ(ojip["Fv/Fm"], ojip["Fv"] / ojip["Fm"]);
  int peak = ms[0]->values[0];
  for (int v : ms[0]->values) peak = std::max(peak, v);
  // Fm must equal the highest sample of the OJIP curve.
  EXPECT_EQ(ojip["Fm"], peak);
  auto qy = byName(*ms[2]);
  // For QY the two curve points are Ft and Fm themselves.
  EXPECT_EQ(qy["Ft"], ms[2]->values[0]);
  EXPECT_EQ(qy["Fm"], ms[2]->values[1]);
  EXPECT_DOUBLE_EQ(qy["QY"], (qy["Fm"] - qy["Ft"]) / qy["Fm"]);
  // The JSON carries QY rounded to three decimals, the same text formatFixed gives.
  EXPECT_EQ(parsed[2]["QY"].get<double>(), std::stod(formatFixed(qy["QY"], 3)));  // 3 decimals

  // the unknown program was kept for the user
  std::ifstream in(folder + "/protocols/unknown.pbin", std::ios::binary);
  // Reads the whole file as bytes; it must match the demo's unknown program exactly.
  Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(saved, vxsamples::unknownProgram());
}

// The demo is a field day of healthy leaves: every result lies where a plant scientist expects it.
TEST(ProtocolSamples, DemoResultsArePhysiologicallyPlausible) {
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxtest::ImageDatasets image(vxsamples::demoImage().image);
  std::map<std::string, std::map<std::string, double>> results;
  for (TTavoDataset* d : image.datasets) {
    TPData* m = d->findPData();
    if (!m) continue;
    // Without a sink; only the stored results are checked.
    d->evaluate(nullptr);
    results[m->getName()] = byName(*m);
  }
  ASSERT_EQ(results.size(), 4u);
  // An inclusive range for one result of one protocol.
  struct Range {
    const char* protocol;
    const char* var;
    double low, high;
  };
  const Range ranges[] = {
      {"OJIP", "Fo", 400, 600},       {"OJIP", "Fm", 2000, 3000},   {"OJIP", "Fv/Fm", 0.75, 0.85},
      {"OJIP", "Vj", 0.35, 0.65},     {"OJIP", "Vi", 0.7, 0.95},    {"OJIP", "M0", 0.3, 1.2},
      {"OJIP", "tFm", 150000, 600000}, {"OJIP", "Sm", 5, 60},       {"OJIP", "PIabs", 0.5, 10},
      {"OJIP", "ABS/RC", 0.5, 3},     {"NPQ", "Fo", 400, 600},      {"NPQ", "Fm", 2000, 3000},
      {"NPQ", "Fv/Fm", 0.75, 0.85},   {"QY", "Ft", 400, 600},       {"QY", "Fm", 2000, 3000},
      {"QY", "QY", 0.7, 0.8},
  };
  for (const Range& r : ranges) {
    // An assertion first, because operator[] below would insert a zero for a missing name and test
    // that instead.
    ASSERT_TRUE(results[r.protocol].count(r.var)) << r.protocol << " " << r.var;
    double v = results[r.protocol][r.var];
    EXPECT_GE(v, r.low) << r.protocol << " " << r.var;
    EXPECT_LE(v, r.high) << r.protocol << " " << r.var;
  }
  // the O-J-I-P rise: each step above the one before, the peak after I
  auto& ojip = results["OJIP"];
  EXPECT_LT(ojip["Fo"], ojip["Fk"]);
  EXPECT_LT(ojip["Fk"], ojip["Fj"]);
  EXPECT_LT(ojip["Fj"], ojip["Fi"]);
  EXPECT_LT(ojip["Fi"], ojip["Fm"]);
  // tFm is in microseconds, so the peak must come after 30 ms.
  EXPECT_GT(ojip["tFm"], 30000);
  // quenching: Fm' falls and Fs rises from cycle to cycle, NPQ builds up
  auto& npq = results["NPQ"];
  // Cycles 1 to 5 have numbered names such as Fs1 and Fm'1.
  for (int i = 1; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    const double fs = npq["Fs" + n], fmq = npq["Fm'" + n];
    EXPECT_GT(fs, npq["Fo"]) << i;
    EXPECT_LT(fmq, npq["Fm"]) << i;
    EXPECT_GE(npq["PhiPSII" + n], 0.3) << i;
    EXPECT_LE(npq["PhiPSII" + n], 0.6) << i;
    EXPECT_GE(npq["NPQ" + n], 0.5) << i;
    EXPECT_LE(npq["NPQ" + n], 2.0) << i;
    // The first cycle has no earlier cycle to compare with.
    if (i == 1) continue;
    const std::string p = std::to_string(i - 1);
    EXPECT_LT(fmq, npq["Fm'" + p]) << i;
    EXPECT_GE(fs, npq["Fs" + p]) << i;
    EXPECT_LT(npq["PhiPSII" + n], npq["PhiPSII" + p]) << i;
    EXPECT_GT(npq["NPQ" + n], npq["NPQ" + p]) << i;
  }
  EXPECT_LE(npq["Fs5"] - npq["Fs1"], 0.1 * npq["Fs1"]);  // slightly
}

// ---------------------------------------------------------------- drawing and exports

namespace {

// The last field is the accuracy: 0.80012 is drawn as 0.800 and 12345.678 as 12345.7. Fk is the
// only result with the fourth field false, and it is never drawn or exported.
std::unique_ptr<TPData> withResults() {
  auto m = measurement({}, {}, "OJIP");
  m->times = {101, 201};
  m->values = {480, 2400};
  m->results = {{"Fo", "Fo=F{20 us}", 480, true, false, 0},
                {"Fk", "Fk=F{300 us}", 900, false, false, 0},
                {"Fv/Fm", "Fv/Fm=Fv/Fm", 0.80012, true, true, 3},
                {"Area", "Area=integral(F,0,1)", 12345.678, true, false, 1}};
  return m;
}

// Sets the static scroll offset just for this draw and restores it, so other tests keep the old
// value.
std::vector<std::string> drawnWith(TPData& m, int scroll, kw::TRect cell = {0, 0, 100, 400}) {
  int before = TPData::scrollOffset;
  TPData::scrollOffset = scroll;
  vxtest::RecordingCanvas c;
  m.draw(&c, cell);
  TPData::scrollOffset = before;
  return c.textsDrawn();
}

}  // namespace

TEST(ProtocolMeasurement, DrawsTheVisibleResultsFromTheScrollOffset) {
  auto m = withResults();
  // The name first, then each visible result's name and value; the hidden Fk never appears.
  const std::vector<std::string> all = {"OJIP", "Fo", "480", "Fv/Fm", "0.800", "Area", "12345.7"};
  std::vector<std::string> more = {" . . . "};
  more.insert(more.end(), all.begin(), all.end());
  EXPECT_EQ(drawnWith(*m, 0), all);
  // Offsets below 8 change nothing; from 8 the " . . . " line appears, from 16 Fo drops out and
  // from 24 Fv/Fm too, while the name always stays.
  EXPECT_EQ(drawnWith(*m, 7), all);
  EXPECT_EQ(drawnWith(*m, 8), more);   // skip 1: nothing left out, the " . . . " line on top
  EXPECT_EQ(drawnWith(*m, 15), more);
  EXPECT_EQ(drawnWith(*m, 16), (std::vector<std::string>{" . . . ", "OJIP", "Fv/Fm", "0.800", "Area", "12345.7"}));
  EXPECT_EQ(drawnWith(*m, 24), (std::vector<std::string>{" . . . ", "OJIP", "Area", "12345.7"}));
  EXPECT_EQ(drawnWith(*m, -40), all);  // a negative offset counts as none
}

TEST(ProtocolMeasurement, RowsStopFiftyPixelsAboveTheFootAndTheSwatchIsLast) {
  auto m = withResults();
  // The colour fills the swatch, which must be the last operation.
  m->colour = kw::clRed;
  vxtest::RecordingCanvas c;
  // rows are 12 px at size 8, the name 15 px, the space 12 px: Top 27 after the name, 39
  // after "Fo"; with Bottom 85 the next row would start at 39 >= 85 - 50.
  kw::TRect cell{0, 0, 100, 85};
  m->draw(&c, cell);
  EXPECT_EQ(c.textsDrawn(), (std::vector<std::string>{"OJIP", "Fo", "480", " . . . "}));
  ASSERT_FALSE(c.ops.empty());
  // The last recorded operation is a fill in the measurement's colour.
  EXPECT_EQ(c.ops.back().rfind("fill ", 0), 0u) << c.ops.back();
  EXPECT_NE(c.ops.back().find(vxtest::RecordingCanvas::color(kw::clRed)), std::string::npos);
  // the result rows split at 45 % of the width: value column from 44 (0.44999999 * 100)
  EXPECT_NE(std::find(c.ops.begin(), c.ops.end(), "text 8 [44,27,100,39] 52,27 \"480\""), c.ops.end());
}

TEST(ProtocolMeasurement, JsonPairsAndCellsOfTheVisibleResults) {
  auto m = withResults();
  JSON json;
  json.beginObject();
  // Only visible results, each after a comma, a line break and four spaces, with the value at its
  // accuracy.
  EXPECT_EQ(m->jsonPairs(json), ",\r\n    \"Fo\":480,\r\n    \"Fv/Fm\":0.800,\r\n    \"Area\":12345.7");

  TMapValues cells;
  m->fillValues(cells);
  // The curve times come first as keys, then the visible results in their order.
  EXPECT_EQ(cells.keys, (std::vector<std::string>{"101", "201", "Fo", "Fv/Fm", "Area"}));
  // Curve cells are measured, result cells computed.
  EXPECT_FALSE(cells.find("201")->computed);
  EXPECT_EQ(cells.find("201")->format(), "2400");
  EXPECT_TRUE(cells.find("Fv/Fm")->computed);
  EXPECT_EQ(cells.find("Fv/Fm")->format(), "0.800");
  EXPECT_EQ(cells.find("Area")->format(), "12345.7");
}

TEST(ProtocolSamples, JsonOfEveryDemoMeasurementIsValid) {
  vxtest::useDefaultProtocols(VX_SOURCE_DIR);
  vxtest::ImageDatasets image(vxsamples::demoImage().image);
  JSON json;
  std::string text = json.beginArray();
  size_t objects = 0;
  for (TTavoDataset* d : image.datasets) {
    // Each dataset gets its own try, so one that throws is left out and the rest are still
    // checked.
    try {
      d->evaluate(nullptr);
      std::string object = d->toJson(json);
      // The separator goes only before the second and later objects, and objects counts only those
      // written.
      text += (objects++ ? json.separator() : std::string()) + object;
    } catch (const kw::Exception&) {
      // an N reading without its calibration table cannot name itself
    }
  }
  text += json.endArray();
  // A level back at 0 shows every open was matched by a close.
  EXPECT_EQ(json.level, 0);
  nlohmann::json parsed;
  // The text is converted from CP1252 to UTF-8 before the JSON parser sees it.
  ASSERT_NO_THROW(parsed = nlohmann::json::parse(vx::cp1252ToUtf8(text))) << text.substr(0, 3000);
  ASSERT_EQ(parsed.size(), objects);
  ASSERT_GT(objects, 15u);
  size_t withResults = 0;
  for (const auto& o : parsed)
    if (o["type"] == "OJIP" || o["type"] == "NPQ" || o["type"] == "QY") withResults += o.contains("Fm");
  // Exactly the three formula protocols carry an Fm result.
  EXPECT_EQ(withResults, 3u);
}
