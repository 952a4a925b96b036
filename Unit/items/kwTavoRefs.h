#pragma once
// The reference readings of a record 16 as datasets: the ZOLI references (record 22) grouped
// by measuring angle and the PAR references (record 66), each a dataset with the time of the
// time record before it, no description and one item. A ZOLI or PAR measurement takes the
// reference value that holds at its time: 1.0 without references, the value of the only one,
// else the value interpolated in time between the references before and after it.
#include <map>
#include <memory>

#include "records/kwRecords.h"
#include "items/kwTavoData.h"

namespace verdanix {

class TZOLIref {
public:
  TZOLIref() = default;
  TZOLIref(const TZOLIref&) = delete;
  TZOLIref& operator=(const TZOLIref&) = delete;
  // Deletes every dataset and its item.
  virtual ~TZOLIref();

  // Takes over a dataset whose first ZOLI item gives the angle. A dataset without one, or
  // with a time that is no calendar date, is logged and deleted.
  void add(TTavoDataset* dataset);
  // Orders every angle's list by time.
  void sort();
  // The reference value for a measurement at a time and angle (an angle without list gets an
  // empty one). Between two references a measurement time that is no calendar date has no
  // reference: NaN, logged.
  float reference(const TVerdanixTime& time, int angle);

  std::map<int, TDataList> lists;
};

class TPAR2ref {
public:
  TPAR2ref() = default;
  TPAR2ref(const TPAR2ref&) = delete;
  TPAR2ref& operator=(const TPAR2ref&) = delete;
  virtual ~TPAR2ref();

  // Takes over a dataset with a PAR item; one without, or with a time that is no calendar
  // date, is logged and deleted.
  void add(TTavoDataset* dataset);
  void sort();
  // The reference value for a PAR measurement at a time, in single precision. Two references
  // whose seconds fall together in single precision give the earlier one's value; a time that
  // is no calendar date gives NaN (logged) as for ZOLI.
  float reference(const TVerdanixTime& time);

  TDataList list;
};

// Record 16's reference lists kept as datasets of reference items.
class TDatasetReferenceLists : public TReferenceLists {
public:
  void addZOLI(const TVerdanixTime& time, int id, int tid, int angle, int value) override;
  void addPAR(const TVerdanixTime& time, int id, int tid, int value) override;
  void sort() override;
  float zoliReference(const TVerdanixTime& time, int angle) override;
  float parReference(const TVerdanixTime& time) override;
  int zoliCount(int angle) const override;
  int parCount() const override;

  TZOLIref zoli;
  TPAR2ref par;
};

// Makes every record 16 built from now on keep its references as datasets.
void installDatasetReferenceLists();

}  // namespace verdanix
