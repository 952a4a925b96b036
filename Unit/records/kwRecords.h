#pragma once
// The record classes of the instrument's record formats 10 to 16, their stored form, their
// registration under every stored class name and the conversion to the newest class.
//
//   TVerdanixRecord, TVerdanixRecord10   the image
//   TVerdanixRecord10a, TVerdanixRecord11  + one description per measurement and notes
//   TVerdanixRecord12                    + the calibration table
//   TVerdanixRecord13                    + the GPS track
//   TVerdanixRecord14                    + ZOLI references (rebuilt from the image)
//   TVerdanixRecord15                    + PAR references
//   TVerdanixRecord16 (from 13)          + ZOLI and PAR reference lists for the record view
#include <memory>
#include <string>
#include <vector>

#include "records/kwGPS.h"
#include "records/kwNTable.h"
#include "records/kwValueRecords.h"
#include "records/kwVxData.h"

namespace verdanix {

class TVerdanixRecord : public TVxData {
public:
  TVerdanixRecord(unsigned char* image = nullptr, int length = 0) : TVxData(image, length) {}
};

class TVerdanixRecord10 : public TVerdanixRecord {
public:
  TVerdanixRecord10(unsigned char* image = nullptr, int length = 0) : TVerdanixRecord(image, length) {}
};

class TVerdanixRecord10a : public TVerdanixRecord10 {
public:
  // Counts the measurements of the image; an unknown record ID throws.
  TVerdanixRecord10a(unsigned char* image = nullptr, int length = 0);

  void save(kw::TStream* stream) override;
  // The image, then the descriptions and notes; every count is checked against the rest of
  // the stream, and nothing changes when reading fails.
  void load(kw::TStream* stream) override;
  // Appends the other record's image, descriptions and notes. The other image is checked
  // first: one that does not parse throws and leaves this record unchanged.
  bool append(kw::TBase* other) override;

  // Resizes the descriptions to the number of time records of the image.
  void countMeasurements();
  // The description of measurement i; empty for an index outside the list.
  std::string description(int index) const;
  // Stores a changed text and sets `modified`. An index past the list (a stored file with
  // fewer descriptions than measurements) grows it; a negative index throws.
  void setDescription(int index, const std::string& text);

  std::vector<std::string> descriptions;
  int counter = 0;
  std::string notes;
};

class TVerdanixRecord11 : public TVerdanixRecord10a {
public:
  TVerdanixRecord11(unsigned char* image = nullptr, int length = 0) : TVerdanixRecord10a(image, length) {}
};

class TVerdanixRecord12 : public TVerdanixRecord11 {
public:
  TVerdanixRecord12() = default;
  // The table is the instrument's (copied) or null.
  TVerdanixRecord12(unsigned char* image, int length, const TNTable* table);

  void save(kw::TStream* stream) override;
  void load(kw::TStream* stream) override;
  bool append(kw::TBase* other) override;

  TNTable* nTable() { return &table; }

  TNTable table;
};

class TVerdanixRecord13 : public TVerdanixRecord12 {
public:
  TVerdanixRecord13() = default;
  TVerdanixRecord13(unsigned char* image, int length, const TNTable* table)
      : TVerdanixRecord12(image, length, table) {}

  void save(kw::TStream* stream) override;
  void load(kw::TStream* stream) override;
  bool append(kw::TBase* other) override;

  TGPSData* gpsData() { return &track; }

  TGPSData track;
};

class TVerdanixRecord14 : public TVerdanixRecord13 {
public:
  TVerdanixRecord14() = default;
  TVerdanixRecord14(unsigned char* image, int length, const TNTable* table);

  void load(kw::TStream* stream) override;
  bool append(kw::TBase* other) override;
  // Adds the references of the whole image to the lists (not emptied first) and sorts them.
  virtual void rebuildReferences();

  // Time of the last time record; a reference before any has 2000-01-01 00:00:00.
  TVerdanixTime referenceTime{0x1000, 0x0020};
  TRefList zoliReferences;
};

class TVerdanixRecord15 : public TVerdanixRecord14 {
public:
  TVerdanixRecord15() = default;
  TVerdanixRecord15(unsigned char* image, int length, const TNTable* table);

  void rebuildReferences() override;

  TParRefList parReferences;
};

// The reference readings record 16 collects for the record view: the ZOLI references (ID 22)
// by angle and the PAR references (ID 66), with the reference value a measurement at a time
// gets (1.0 without references, the only one, or interpolated in time between the two around
// it). The item layer may install lists of its own (setReferenceListsFactory).
class TReferenceLists {
public:
  virtual ~TReferenceLists() = default;
  virtual void addZOLI(const TVerdanixTime& time, int id, int tid, int angle, int value) = 0;
  virtual void addPAR(const TVerdanixTime& time, int id, int tid, int value) = 0;
  virtual void sort() = 0;
  virtual float zoliReference(const TVerdanixTime& time, int angle) = 0;
  virtual float parReference(const TVerdanixTime& time) = 0;
  virtual int zoliCount(int angle) const = 0;
  virtual int parCount() const = 0;
};

// The lists made by this unit: value records of the reference readings.
class TValueReferenceLists : public TReferenceLists {
public:
  void addZOLI(const TVerdanixTime& time, int id, int tid, int angle, int value) override;
  void addPAR(const TVerdanixTime& time, int id, int tid, int value) override;
  void sort() override;
  float zoliReference(const TVerdanixTime& time, int angle) override;
  float parReference(const TVerdanixTime& time) override;
  int zoliCount(int angle) const override;
  int parCount() const override;

  TRefList zoli;
  TParRefList par;
};

using TReferenceListsFactory = std::unique_ptr<TReferenceLists> (*)();
// Replaces the maker of record 16's reference lists (null restores TValueReferenceLists).
void setReferenceListsFactory(TReferenceListsFactory factory);

class TVerdanixRecord16 : public TVerdanixRecord13 {
public:
  TVerdanixRecord16();
  TVerdanixRecord16(unsigned char* image, int length, const TNTable* table);

  void load(kw::TStream* stream) override;
  bool append(kw::TBase* other) override;
  virtual void rebuildReferences();
  // Fresh reference lists rebuilt from the image as it stands (after the image was cut back).
  void resetReferences();

  TReferenceLists& references() { return *references_; }

  TVerdanixTime referenceTime{0x1000, 0x0020};

private:
  std::unique_ptr<TReferenceLists> references_;
};

// Registers every stored record class name with the class registry (once, at start-up).
void registerRecordClasses();

// A data file ("*.dat") read back: the record, or what kept it from being read. The message
// of the failure (also logged) is the program's own and never meant for a box.
enum class TDataFileFault { none, cannotOpen, notDataFile, damaged };
struct TDataFileRead {
  TVxData* record = nullptr;  // count 1, the caller's; null unless fault is none
  TDataFileFault fault = TDataFileFault::none;
  std::string reason;         // cannotOpen: the system's words for why
  std::string message;        // the failure's own message
};
// Opens the file, reads the class name, makes the record by that name and loads its body. A
// file whose name is no record class's (a file of another kind, an empty file) is notDataFile;
// a record whose body fails to read (damaged or cut short) is damaged.
TDataFileRead readDataFile(const std::string& path);
// The words a box shows for a failed read, naming the file by shownName.
std::string dataFileFaultText(const TDataFileRead& read, const std::string& shownName);

// The record of a download for a record format: 10 gives TVerdanixRecord10a, 11 to 16 the
// class of that number (from 12 on with a copy of the table); null for other formats (the
// image then stays the caller's). Throws as the record's constructor does (the record has
// freed the image then).
TVxData* createRecordForFormat(int format, unsigned char* image, int length, const TNTable* table);

// The record as a TVerdanixRecord16: the record itself when it is one (with a new reference),
// else a new record that took over its image, descriptions, notes, table and track, with the
// old record's `modified`. The caller owns the returned reference.
TVerdanixRecord16* convertToRecord16(TVxData* record);

}  // namespace verdanix
