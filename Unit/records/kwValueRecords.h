#pragma once
// Value records of reference readings and the reference lists of records 14 and 15: the ZOLI
// references grouped by angle and the PAR references, each list in time order.
#include <map>
#include <string>
#include <vector>

#include "records/kwVxTime.h"

namespace verdanix {

class TAnyValue {
public:
  explicit TAnyValue(const TVerdanixTime* time);
  virtual ~TAnyValue() = default;

  TVerdanixTime time;
  int index = -1;  // position in a list; nothing reads it
  std::string gps;
  std::string description;
};

class TZOLIValue : public TAnyValue {
public:
  // A reference reading at an angle.
  TZOLIValue(const TVerdanixTime* time, int angle, int value);

  float reference = 0;
  int value = 0;
  bool isReference = false;
  int id = 0;
  int tid = 0;
  int angle = 0;
};

class TPARValue : public TAnyValue {
public:
  TPARValue(const TVerdanixTime* time, int value);

  int par = 0;
};

class TPARValue2 : public TPARValue {
public:
  // A reference reading with its two identifier bytes.
  TPARValue2(const TVerdanixTime* time, int id, int tid, int value);

  float reference = 0;
  bool isReference = false;
  int id = 0;
  int tid = 0;
};

// Sorts values by their seconds since 2000 (stable, so equal times keep their order). All
// keys are computed before anything moves: a time that is no valid date-time throws
// DateConversionError and leaves the sequence as it was. Fewer than two values: no key is
// computed.
template <class V>
void sortByTime(std::vector<V*>& values);

class TRefList {
public:
  using Sequence = std::vector<TZOLIValue*>;

  TRefList() = default;
  TRefList(const TRefList&) = delete;
  TRefList& operator=(const TRefList&) = delete;
  ~TRefList();

  // Takes ownership; appends the value to its angle's sequence.
  void add(TZOLIValue* value);
  // The sequence of an angle, made empty when the angle has none yet.
  Sequence& atAngle(int angle);
  // Sorts each angle's sequence into time order.
  void sort();

  const std::map<int, Sequence>& angles() const { return angles_; }

private:
  std::map<int, Sequence> angles_;
};

class TParRefList {
public:
  TParRefList() = default;
  TParRefList(const TParRefList&) = delete;
  TParRefList& operator=(const TParRefList&) = delete;
  ~TParRefList();

  void add(TPARValue2* value);
  void sort();

  const std::vector<TPARValue2*>& values() const { return values_; }

private:
  std::vector<TPARValue2*> values_;
};

}  // namespace verdanix
