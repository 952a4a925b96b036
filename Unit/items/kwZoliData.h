#pragma once
// The items of the angle-based ZOLI measurement (records 21 and 22) and of the PAR light
// measurement (records 64, 65 and 66). A measurement item carries the reference reading that
// holds at its time and computes the ratio of its reading to it; a reference item carries no
// reference and computes nothing.
#include <string>

#include "items/kwTavoData.h"

namespace verdanix {

class TZOLIData : public TTavoItem {
public:
  // A reference reading (record 22).
  TZOLIData(int id, int tid, int angle, int value);
  // A measurement (record 21) against its reference.
  TZOLIData(int id, int tid, int angle, int value, float reference);

  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // value / reference, NaN when the division has no value; reports "ZOLI".
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override;

  int id;
  int tid;
  int angle;
  int value;
  float reference = 1.0f;
  bool isReference;
  float zoli;  // NaN until evaluated
};

// A plain PAR reading (record 64).
class TPARData : public TTavoItem {
public:
  TPARData(int id, int tid, int value);

  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override;

  int id;
  int tid;
  int value;
};

// A PAR reference reading (record 66) or a PAR measurement against its reference (65).
class TPAR2Data : public TPARData {
public:
  TPAR2Data(int id, int tid, int value);
  TPAR2Data(int id, int tid, int value, float reference);

  void draw(kw::TCanvas* canvas, kw::TRect& layout) override;
  // value / reference, NaN when the division has no value; reports "PAR".
  void evaluate(TEvaluateEvent* sink) override;
  std::string jsonPairs(JSON& json) override;
  void fillValues(TMapValues& values) override;
  std::string getName() override;

  float reference = 1.0f;
  bool isReference;
  float ratio;  // NaN until evaluated
};

// A reading over its reference as the items compute it: NaN for a zero, NaN or infinite
// reference and for a quotient beyond the float range.
float referenceRatio(int value, float reference);

}  // namespace verdanix
