/*
 * Turns a stored protocol measurement into a curve and formula results, then draws, exports and
 * tabulates them. evaluate clears the previous state, runs parseData, which walks the program with
 * TProtocolParser and pulls samples from the raw blocks through readSample, reports the curve,
 * then runs evaluateFormulas over it. The curve in times and values and the list in results are
 * the state that draw, jsonPairs and fillValues read afterwards, so those show whatever the last
 * evaluate left.
 */
#include "items/kwPData.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "formulas/kwFormulaList.h"
#include "formulas/kwNumCmd.h"
#include "formulas/kwNumerix.h"
#include "core/kwUtils.h"
#include "core/kwValues.h"
#include "vxSettings.h"

namespace verdanix {

// One value shared by every TPData, so all measurements scroll together.
int TPData::scrollOffset = 0;

namespace {

// Bytes per sample by block ID; 0 for blocks without a sample form.
int sampleSize(int id) {
  switch (id) {
    case 8: case 130: case 132: return 2;
    case 13: case 139: case 140: return 4;
    default: return 0;
  }
}

// The split of the result rows: label left, value from 45 % of the width on.
constexpr float kResultSplit = 0.45f;

}  // namespace

// The item keeps its own copy of the program; a null source gives an empty program, which
// parseData walks to nothing.
TPData::TPData(const TProtocol* source) : protocol(source ? *source : TProtocol()) {}

TPData::~TPData() = default;

void TPData::addData(int id, const unsigned char* bytes, int length) {
  TMData block;
  block.id = id;
  // A null pointer or a length of zero or less still appends a block, with length 0.
  if (bytes && length > 0) block.data.assign(bytes, bytes + length);
  block.length = static_cast<int>(block.data.size());
  blocks.push_back(std::move(block));
}

std::string TPData::getName() {
  // Built from c_str, so the name stops at the first zero byte even if the string holds more.
  std::string name(protocol.name.c_str());  // up to the first zero byte
  return name.empty() ? "UNKNOWN" : name;
}

int TPData::readSample(int block, int& position) {
  const TMData& b = blocks[static_cast<size_t>(block)];
  int size = sampleSize(b.id);
  // Block IDs that sampleSize does not list count as unbacked but not as beyond the data.
  if (size == 0) {
    ++unbacked_;
    return 0;
  }
  if (position < 0 || b.length - position < size) {
    ++unbacked_;
    ++beyondData_;
    return 0;
  }
  const unsigned char* p = b.data.data() + position;
  position += size;
  // Big-endian with the top four bits dropped: bytes 0xAB, 0xCD give 0xBCD = 3021.
  if (size == 2) return ((p[0] << 8) | p[1]) & 0x0FFF;
  uint32_t word = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  // Big-endian and signed: bytes FF FF FF FE give -2.
  return static_cast<int32_t>(word);
}

void TPData::parseData() {
  unbacked_ = 0;
  beyondData_ = 0;
  if (blocks.empty()) return;
  const bool inverted = vx::generalSettings().IsInverted();
  // The instrument's microsecond clock is 32 bits wide and wraps.
  uint32_t time = 1;
  int block = 0;
  int position = 0;
  auto point = [&](uint32_t t, int v) {
    times.push_back(static_cast<int32_t>(t));
    values.push_back(v);
  };
  auto blockCheck = [&] {
    // The walk moves to the next block only between opcodes, and only when one exists. Past the
    // last block every further sample reads 0 and counts as beyond the data.
    if (position >= blocks[static_cast<size_t>(block)].length && static_cast<size_t>(block) + 1 < blocks.size()) {
      ++block;
      position = 0;
    }
  };
  // 4095 is the largest value the 0x0FFF mask lets a two-byte sample take.
  auto measured = [&](int s) { return inverted ? wrapSub(4095, s) : s; };
  auto cut = [&] { return unbacked_ > kMaxUnbackedSamples; };

  TProtocolParser parser(&protocol);
  for (int op; !cut() && (op = parser.next()) != -1;) {
    switch (op) {
      case 12:
        // Opcode 12 only advances the clock and adds no point.
        time += static_cast<uint32_t>(parser.param[0]);
        break;
      case 9: case 17: {
        int s1 = readSample(block, position);
        int s2 = readSample(block, position);
        point(time, wrapSub(s1, s2));
        time += 7600;
        blockCheck();
        break;
      }
      case 10: case 18: {
        int s1 = readSample(block, position);
        int s2 = readSample(block, position);
        int s3 = readSample(block, position);
        int s4 = readSample(block, position);
        point(time, wrapSub(s1, s2));
        // The second point lies 800000 µs after the first; the clock then moves 820300 µs in
        // total.
        point(time + 800000u, wrapSub(s3, s4));
        time += 820300;
        blockCheck();
        break;
      }
      case 13: case 16: {
        uint32_t period = static_cast<uint32_t>(parser.param[2]);
        int count = parser.param[3];
        // The first sample lies one period after the start. Start 1, period 100, count 3 gives
        // points at 101, 201, 301; the clock ends at 401 and then 701 after the extra 300.
        time += period;
        for (int k = 0; k < count && !cut(); ++k) {
          uint32_t at = time;
          time += period;
          point(at, measured(readSample(block, position)));
        }
        time += 300;
        // After a run in a block with ID 8, four more bytes are skipped before the next read.
        if (blocks[static_cast<size_t>(block)].id == 8) position += 4;
        blockCheck();
        break;
      }
      case 21: case 22: {
        uint32_t period = static_cast<uint32_t>(parser.param[2]);
        int count = parser.param[3];
        for (int k = 0; k < count && !cut(); ++k) {
          // Here the clock ends on the last point. Start 1, period 100, count 3 gives 101, 201,
          // 301, and the clock stays at 301.
          time += period;
          point(time, measured(readSample(block, position)));
        }
        blockCheck();
        break;
      }
      default:
        break;
    }
  }
  if (beyondData_ > 0)
    kw::logPrint("TPData::parseData -> %s: %d samples beyond the data blocks read as 0\n", getName().c_str(),
                 beyondData_);
  if (cut())
    kw::logPrint("TPData::parseData -> %s: curve ends after %d samples without data\n", getName().c_str(),
                 kMaxUnbackedSamples);
}

void TPData::evaluate(TEvaluateEvent* sink) {
  times.clear();
  values.clear();
  results.clear();
  bool walked = true;
  try {
    parseData();
  } catch (const kw::Exception& e) {
    kw::logPrint("TPData::evaluate -> %s: the program cannot be walked, no results: %s\n", getName().c_str(),
                 e.what());
    walked = false;
  }
  // The curve is reported even when the walk threw partway, with the points collected up to that
  // opcode.
  if (sink && sink->onCurve) sink->onCurve(sink->dataset, &times, &values);
  if (!walked) return;
  try {
    // findFormula returning null leaves results empty, since evaluateFormulas returns at once.
    evaluateFormulas(sink, TFormulaList::instance()->findFormula(&protocol));
  } catch (const kw::Exception& e) {
    results.clear();
    kw::logPrint("TPData::evaluate -> %s: no results: %s\n", getName().c_str(), e.what());
  }
}

void TPData::evaluateFormulas(TEvaluateEvent* sink, const kw::TXmlNode* tree) {
  results.clear();
  if (!tree) return;
  kw::TNumerix engine;
  engine.registerBuiltins();
  kw::TNumCmd cmd;
  std::vector<std::string> known;
  cmd.create(known, tree);
  if (cmd.empty()) return;

  // Every curve point becomes one entry of the series the formulas see as F.
  kw::TRef<kw::TMapVar> series(new kw::TMapVar());
  for (size_t i = 0; i < times.size(); ++i) {
    kw::TRef<kw::TDoubleVar> v(new kw::TDoubleVar(static_cast<double>(values[i])));
    series->add(times[i], v.get());  // throws on a time already present
    // detach runs only after add succeeded; when add throws, the TRef still holds the value and
    // releases it.
    v.detach();
  }
  // The engine takes over the series reference, so the TRef must give it up.
  engine.setVariable("F", series.detach());

  for (int g = 0; g < cmd.size(); ++g) {
    const std::string& text = cmd.formulas[static_cast<size_t>(g)];
    std::string label = kw::getToken(text.c_str(), 1, "=");
    std::string term = kw::getToken(text.c_str(), 2, "=");
    std::string name = kw::toVarName(label);
    try {
      // The first evaluation assigns the variable; the second pushes its value so popDouble can
      // take it off the stack.
      engine.evaluate(name + " = " + term);
      engine.evaluate(name);
    } catch (const kw::Exception&) {
      // After a failure the cleared stack makes popDouble return false, and the formula is
      // skipped.
      engine.clearStack();
    }
    kw::TDoubleVar* v = nullptr;
    bool number = kw::popDouble(engine.stack(), v);
    double value = number ? v->value : 0.0;
    if (v) v->release();
    // Clearing after each formula keeps one formula's leftovers from reaching the next.
    engine.clearStack();
    if (!number) continue;
    float shown = toFloatOrNaN(value);
    if (std::isnan(shown)) {
      kw::logPrint("TPData::evaluateFormulas -> %s: %s gives no number in range\n", getName().c_str(), label.c_str());
      continue;
    }
    TNumInfo info;
    info.var = label;
    info.formula = text;
    info.value = value;
    info.visible = cmd.visible[static_cast<size_t>(g)];
    info.exported = cmd.exported[static_cast<size_t>(g)];
    info.accuracy = cmd.accuracy[static_cast<size_t>(g)];
    results.push_back(std::move(info));
    if (sink) report(sink, label, shown);
  }
}

void TPData::draw(kw::TCanvas* canvas, kw::TRect& layout) {
  // Each 8 pixels of scroll count one step. With scrollOffset 24, skip is 3, so visible rows 1 and
  // 2 are left out; with 8, skip is 1 and no row is left out, though the top line shows the "more"
  // text.
  int skip = std::max(0, scrollOffset) / 8;
  if (skip > 0) drawMore(canvas, layout);
  else drawSpace(canvas, layout, 8);
  drawCentered(canvas, layout, 10, getName());
  int n = 0;
  for (const TNumInfo& r : results) {
    if (!r.visible) continue;
    ++n;
    if (n < skip) continue;
    // Rows stop 50 pixels above the bottom, which leaves room for the "more" line and the colour
    // band below.
    if (static_cast<long long>(layout.Top) >= static_cast<long long>(layout.Bottom) - 50) {
      drawMore(canvas, layout);
      break;
    }
    drawRowFloat(canvas, layout, 8, kResultSplit, r.var, static_cast<float>(r.value), r.accuracy);
  }
  drawColourBand(canvas, layout, colour);
}

std::string TPData::jsonPairs(JSON& json) {
  std::string out;
  for (const TNumInfo& r : results) {
    if (!r.visible) continue;
    out += json.separator();
    // Every pair is preceded by a separator, because the caller has already written pairs before
    // these.
    out += json.numberPair(r.var, formatFixed(r.value, r.accuracy));
  }
  return out;
}

void TPData::fillValues(TMapValues& cells) {
  // Raw cells are keyed by the time in microseconds written as a decimal number.
  for (size_t i = 0; i < times.size(); ++i) cells.setRaw(std::to_string(times[i]), static_cast<float>(values[i]));
  for (const TNumInfo& r : results)
    if (r.visible) cells.setComputed(r.var, static_cast<float>(r.value), r.accuracy, 1);
}

}  // namespace verdanix
