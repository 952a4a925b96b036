#pragma once
// The measurements of a record in memory: one dataset per measurement (its device time, its
// items and its note) and the item interface every measured quantity implements, with the
// drawing steps the items paint themselves into a grid cell with.
#include <functional>
#include <string>
#include <vector>

#include "core/kwBase.h"
#include "core/kwJSON.h"
#include "core/kwValues.h"
#include "records/kwVxTime.h"
#include "vxCanvas.h"

namespace verdanix {

class TVerdanixRecord16;
class TTavoDataset;
class TTavoItem;
class TPData;

// The note of one measurement, kept in the record (no reference on it: the record outlives
// the datasets built from it).
class TDescription : public kw::TBase {
public:
  // The record must be a TVerdanixRecord16: "TBase::as() -> %s" otherwise.
  TDescription(kw::TBase* record, int index);

  virtual std::string getText() const;
  // Stores the text in the record, which is marked modified only when the text changes.
  virtual void setText(const std::string& text);

  TVerdanixRecord16* record = nullptr;
  int index = 0;
};

// What a dataset's evaluation reports to. Both closures are optional.
struct TEvaluateEvent {
  explicit TEvaluateEvent(TTavoDataset* dataset = nullptr) : dataset(dataset) {}

  TTavoDataset* dataset;
  // The curve of a protocol measurement: times (microseconds) and sample values.
  std::function<void(TTavoDataset*, std::vector<int>* times, std::vector<int>* values)> onCurve;
  // Every value an item computes.
  std::function<void(TTavoDataset*, const std::string& name, float value)> onValue;
};

class TTavoItem : public kw::TBase {
public:
  TTavoItem() = default;
  TTavoItem(const TTavoItem&) = delete;
  TTavoItem& operator=(const TTavoItem&) = delete;
  ~TTavoItem() override = default;

  // Paints the item as lines of text into the layout and leaves its Top below the last line.
  virtual void draw(kw::TCanvas* canvas, kw::TRect& layout) = 0;
  // Computes the derived values, keeps them and reports each through `report`.
  virtual void evaluate(TEvaluateEvent* sink) = 0;
  // The item's pairs of the dataset's JSON object, each after a separator.
  virtual std::string jsonPairs(JSON& json) = 0;
  // The item's named cells for the text export.
  virtual void fillValues(TMapValues& values) = 0;
  // The item's label; the first item's names the dataset.
  virtual std::string getName() = 0;

  // Calls the sink's onValue when it has one.
  void report(TEvaluateEvent* sink, const std::string& name, float value);

  // The split the items put between label and value of their rows: the float nearest 0.65.
  static constexpr float kRowSplit = 0.65f;
  // The text of the overflow and "more" lines.
  static constexpr const char* kMoreText = " . . . ";

  // Drawing steps. Each takes the canvas and the layout: Left and Right bound the line, Top
  // is where the next line goes, and no line starts at or below Bottom (the overflow line
  // " . . . " is drawn just below Bottom instead).
  static void drawSpace(kw::TCanvas* canvas, kw::TRect& layout, int size);
  static void drawCentered(kw::TCanvas* canvas, kw::TRect& layout, int size, const std::string& text);
  static void drawCenteredInt(kw::TCanvas* canvas, kw::TRect& layout, int size, int value);
  static void drawCenteredFloat(kw::TCanvas* canvas, kw::TRect& layout, int size, float value,
                                int decimals);
  // The number, one blank and the unit as it stands.
  static void drawCenteredFloatUnit(kw::TCanvas* canvas, kw::TRect& layout, int size, float value,
                                    int decimals, const std::string& unit);
  // A label in the left column and a value from the split on.
  static void drawRow(kw::TCanvas* canvas, kw::TRect& layout, int size, float split,
                      const std::string& label, const std::string& value);
  static void drawRowInt(kw::TCanvas* canvas, kw::TRect& layout, int size, float split,
                         const std::string& label, int value);
  static void drawRowFloat(kw::TCanvas* canvas, kw::TRect& layout, int size, float split,
                           const std::string& label, float value, int decimals);
  // A framed swatch of the colour at the foot of the layout; later lines stop 40 pixels
  // above the foot.
  static void drawColourBand(kw::TCanvas* canvas, kw::TRect& layout, kw::TColor colour);
  static void drawMore(kw::TCanvas* canvas, kw::TRect& layout);
  // True (and the overflow line drawn) when Top has reached Bottom.
  static bool drawOverflow(kw::TCanvas* canvas, kw::TRect& layout);
};

// One measurement. Its items are not owned (the record view deletes them); the description is.
class TTavoDataset : public kw::TBase {
public:
  TTavoDataset(const TVerdanixTime* time, TDescription* description);
  TTavoDataset(const TTavoDataset&) = delete;
  TTavoDataset& operator=(const TTavoDataset&) = delete;
  ~TTavoDataset() override;

  void add(TTavoItem* item);
  bool isEmpty() const { return items.empty(); }

  // The first item's name; the empty text for a dataset without items.
  std::string getName();
  // The note; the empty text without a description.
  std::string getDescription() const;
  void setDescription(const std::string& text);

  // Every item draws into one layout that starts as the cell, so they stack downwards.
  void draw(kw::TCanvas* canvas, const kw::TRect& cell);
  // Evaluates every item in order with the same sink. An item that fails does not keep the
  // later ones from their values: the first failure is thrown once all have run.
  void evaluate(TEvaluateEvent* sink);
  // The measurement's JSON object. When an item fails, the failure passes to the caller and
  // the writer's indentation is as before.
  std::string toJson(JSON& json);
  // "time", "id", the items' cells, "description"; existing names get their cells replaced.
  void fillValues(TMapValues& values);

  // The first item of a class (by a dynamic type test), or null.
  template <class T>
  T* findItem() const {
    for (TTavoItem* item : items)
      if (T* p = dynamic_cast<T*>(item)) return p;
    return nullptr;
  }
  // The protocol measurement of the dataset, or null (instantiated where TPData is known).
  template <class P = TPData>
  P* findPData() const { return findItem<P>(); }

  TVerdanixTime time;
  std::vector<TTavoItem*> items;
  TDescription* description = nullptr;
};

using TDataList = std::vector<TTavoDataset*>;

}  // namespace verdanix
