#pragma once
// A protocol measurement: the measuring program the instrument ran and the raw sample blocks
// it stored. Evaluating it walks the program over the blocks to rebuild the measured curve
// (times in microseconds, sample values) and runs the formulas of the protocol's formula
// file over that curve; the results are what the item shows and exports.
#include <string>
#include <vector>

#include "formulas/kwProtocol.h"
#include "items/kwTavoData.h"

namespace kw {
class TXmlNode;
}

namespace verdanix {

class TPData : public TTavoItem {
public:
  // One raw block as the record parser handed it over.
  struct TMData {
    int id = 0;
    std::vector<unsigned char> data;
    int length = 0;
  };

  // One formula result of the last evaluation.
  struct TNumInfo {
    std::string var;      // the formula's label (after index expansion)
    std::string formula;  // the whole formula text
    double value = 0;
    bool visible = true;
    bool exported = false;
    int accuracy = 0;
  };

  // Samples that read no bytes of a block (blocks without a sample form, or samples the
  // blocks have no data left for) count as 0; after this many the walk ends, so a damaged
  // program cannot grow the curve without bound.
  static constexpr int kMaxUnbackedSamples = 65536;

  // A copy of the program (null: an empty one).
  explicit TPData(const TProtocol* protocol);
  ~TPData() override;

  void addData(int id, const unsigned char* bytes, int length);

  // Rebuilds the curve, reports it to the sink's onCurve and evaluates the formulas of the
  // protocol. A program that cannot be walked (an unknown opcode) or a curve the formulas
  // cannot take (two samples at one time) leaves the measurement without results and is
  // logged; the curve built so far is kept and reported.
  void evaluate(TEvaluateEvent* sink) override;
  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  // The protocol's name up to its first zero byte, "UNKNOWN" when that is empty.
  std::string getName() override;

  // The walk: appends the curve to `times` and `values`. Throws on an unknown opcode.
  void parseData();
  // One sample of block `block` at `position` by the block's ID; advances the position by
  // the sample's size. A sample the block has no bytes left for reads 0.
  int readSample(int block, int& position);
  // The formula results over the curve; a null tree (an unknown protocol) gives none.
  void evaluateFormulas(TEvaluateEvent* sink, const kw::TXmlNode* tree);

  // Scrolling of the grid rows in pixels, one value for the whole program (never negative).
  static int scrollOffset;

  std::vector<TMData> blocks;
  std::vector<TNumInfo> results;
  TProtocol protocol;
  std::vector<int> times;
  std::vector<int> values;
  kw::TColor colour = kw::clBlue;

private:
  int unbacked_ = 0;    // samples of the last walk that read no bytes
  int beyondData_ = 0;  // of those, samples the blocks had no data left for
};

}  // namespace verdanix
