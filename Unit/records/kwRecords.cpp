/*
 * Implements record formats 10 to 16 as layers over TVxData: each save and load runs its base
 * first and then handles its own part, so the stored form is the base's bytes followed by each
 * addition in class order. append follows the same layering and copies the other record's extra
 * parts before the base append, so appending a record to itself keeps working. Reference readings
 * are collected by walking the image with parseData and a TVxDataEvent whose callbacks remember
 * the last time record and pick out ID 22 and ID 66 entries. The file also reads data files by
 * class name, registers the stored class names, and builds or converts records by format.
 */
#include "records/kwRecords.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <limits>
#include <utility>

namespace verdanix {

namespace {

// Walks an image with no closures: throws when it holds an unknown record ID.
// The time of references that come before any time record: 2000-01-01 00:00:00.
constexpr TVerdanixTime kBeforeAnyTime{0x1000, 0x0020};

// The event has no callbacks set, so the parse only walks the image; what matters is that
// parseData throws on an unknown record ID, which TVerdanixRecord10a::append uses to reject a bad
// image before changing anything.
void checkImage(TVxData& data) {
  TVxDataEvent none;
  data.parseData(none);
}

}  // namespace

// ---------------------------------------------------------------- 10a / 11

TVerdanixRecord10a::TVerdanixRecord10a(unsigned char* image, int length)
    : TVerdanixRecord10(image, length) {
  countMeasurements();
}

void TVerdanixRecord10a::countMeasurements() {
  TVxDataEvent event;
  // onBegin zeroes the count, so a second parse (after an append) does not add to the old total;
  // each time record counts as one measurement.
  event.onBegin = [this] { counter = 0; };
  event.onTime = [this](const TVerdanixTime*) { ++counter; };
  parseData(event);
  // resize keeps the texts of measurements still present, adds empty ones, and drops any past the
  // new count.
  descriptions.resize(static_cast<size_t>(counter));
}

std::string TVerdanixRecord10a::description(int index) const {
  if (index < 0 || index >= static_cast<int>(descriptions.size())) return {};
  return descriptions[static_cast<size_t>(index)];
}

void TVerdanixRecord10a::setDescription(int index, const std::string& text) {
  if (index < 0) kw::throwError("TVerdanixRecord10a::setDescription -> index %d out of range", index);
  // A stored file may hold fewer descriptions than measurements: the list grows to the index.
  if (index >= static_cast<int>(descriptions.size())) {
    // An empty text for a missing entry equals the default, so the list does not grow and modified
    // stays as it is.
    if (text.empty()) return;
    descriptions.resize(static_cast<size_t>(index) + 1);
  }
  std::string& entry = descriptions[static_cast<size_t>(index)];
  if (entry == text) return;
  entry = text;
  modified = true;
}

void TVerdanixRecord10a::save(kw::TStream* stream) {
  // The fields are written in the order load reads them: image, description count, descriptions,
  // notes.
  TVxData::save(stream);
  *stream << static_cast<int>(descriptions.size());
  for (const std::string& d : descriptions) *stream << d;
  *stream << notes;
}

void TVerdanixRecord10a::load(kw::TStream* stream) {
  // Everything is read into locals first and the record is touched only after the whole body has
  // been read, so a throw part-way leaves this record as it was.
  TVxData stored;
  stored.TVxData::load(stream);
  // readCount(1) checks the count against the bytes left at one byte per text, so a damaged count
  // cannot ask for more texts than the stream could hold.
  int count = stream->readCount(1);  // every text takes at least its zero byte
  std::vector<std::string> texts(static_cast<size_t>(count));
  for (std::string& t : texts) *stream >> t;
  std::string storedNotes;
  *stream >> storedNotes;
  // The swap moves the read image into this record and leaves the previous one in stored, which
  // goes out of scope at the end.
  std::swap(image, stored.image);
  std::swap(length, stored.length);
  // The stored texts go after any descriptions this record already holds.
  descriptions.insert(descriptions.end(), texts.begin(), texts.end());
  notes = std::move(storedNotes);
}

bool TVerdanixRecord10a::append(kw::TBase* other) {
  // A null other, or one that is not a TVxData, skips the check and goes straight to
  // TVxData::append, which decides the result.
  auto* source = other ? dynamic_cast<TVxData*>(other) : nullptr;
  if (source) checkImage(*source);
  // Copies first: the other record may be this one.
  auto* described = dynamic_cast<TVerdanixRecord10a*>(source);
  std::vector<std::string> otherDescriptions;
  std::string otherNotes;
  if (described) {
    otherDescriptions = described->descriptions;
    otherNotes = described->notes;
  }
  // The other record's texts are placed from the old list length on. countMeasurements resizes the
  // list to the merged count, and the loop stops there. For example, with 3 measurements here and
  // 2 in the other, the texts land at indices 3 and 4.
  size_t n = descriptions.size();
  bool r = TVxData::append(other);
  countMeasurements();
  if (described) {
    for (size_t i = 0; i < otherDescriptions.size() && n + i < descriptions.size(); ++i)
      descriptions[n + i] = otherDescriptions[i];
    // Notes are joined with no separator.
    notes += otherNotes;
  }
  return r;
}

// ---------------------------------------------------------------- 12 / 13

TVerdanixRecord12::TVerdanixRecord12(unsigned char* image, int length, const TNTable* table)
    : TVerdanixRecord11(image, length) {
  // assign takes a non-const pointer; it copies the entries of the given table, and a null table
  // leaves this one empty.
  this->table.assign(const_cast<TNTable*>(table));
}

void TVerdanixRecord12::save(kw::TStream* stream) {
  TVerdanixRecord11::save(stream);
  // The table follows the record 11 part, in the same order load reads it.
  table.save(stream);
}

void TVerdanixRecord12::load(kw::TStream* stream) {
  TVerdanixRecord11::load(stream);
  table.load(stream);
}

bool TVerdanixRecord12::append(kw::TBase* other) {
  auto* source = other ? dynamic_cast<TVerdanixRecord12*>(other) : nullptr;
  TNTable otherTable;
  // Copied before the base append, since other may be this record.
  if (source) otherTable = source->table;
  bool r = TVerdanixRecord11::append(other);
  // copy merges: ids present in both tables take the other's entry, and ids only here stay.
  if (source) table.copy(otherTable);
  return r;
}

void TVerdanixRecord13::save(kw::TStream* stream) {
  TVerdanixRecord12::save(stream);
  track.save(stream);
}

void TVerdanixRecord13::load(kw::TStream* stream) {
  TVerdanixRecord12::load(stream);
  track.load(stream);
}

bool TVerdanixRecord13::append(kw::TBase* other) {
  auto* source = other ? dynamic_cast<TVerdanixRecord13*>(other) : nullptr;
  TGPSData otherTrack;
  // Copied before the base append, for the case where other is this record.
  if (source) otherTrack = source->track;
  bool r = TVerdanixRecord12::append(other);
  if (source) track.merge(otherTrack);
  return r;
}

// ---------------------------------------------------------------- 14 / 15

TVerdanixRecord14::TVerdanixRecord14(unsigned char* image, int length, const TNTable* table)
    : TVerdanixRecord13(image, length, table) {
  // The qualified call runs record 14's own version; the references come from the image and are
  // not part of the stored form.
  TVerdanixRecord14::rebuildReferences();
}

void TVerdanixRecord14::load(kw::TStream* stream) {
  TVerdanixRecord13::load(stream);
  rebuildReferences();
}

bool TVerdanixRecord14::append(kw::TBase* other) {
  bool r = TVerdanixRecord13::append(other);
  // Only a successful append is followed by a rebuild of the references.
  if (r) rebuildReferences();
  return r;
}

void TVerdanixRecord14::rebuildReferences() {
  TVxDataEvent event;
  // References met before the first time record get the kBeforeAnyTime time.
  event.onBegin = [this] { referenceTime = kBeforeAnyTime; };
  event.onTime = [this](const TVerdanixTime* t) { referenceTime = *t; };
  event.onZOLI = [this](int id, int, int, int angle, int value) {
    // Only ZOLI entries with ID 22 are references; each gets a pointer to referenceTime, which
    // holds the last time record read so far.
    if (id == 22) zoliReferences.add(new TZOLIValue(&referenceTime, angle, value));
  };
  parseData(event);
  // Sorting runs once, after the whole image has been parsed.
  zoliReferences.sort();
}

TVerdanixRecord15::TVerdanixRecord15(unsigned char* image, int length, const TNTable* table)
    : TVerdanixRecord14(image, length, table) {
  TVerdanixRecord15::rebuildReferences();
}

void TVerdanixRecord15::rebuildReferences() {
  TVxDataEvent event;
  event.onBegin = [this] { referenceTime = kBeforeAnyTime; };
  event.onTime = [this](const TVerdanixTime* t) { referenceTime = *t; };
  event.onZOLI = [this](int id, int, int, int angle, int value) {
    if (id == 22) zoliReferences.add(new TZOLIValue(&referenceTime, angle, value));
  };
  event.onPAR = [this](int id, int byte1, int byte2, int value) {
    // Only PAR entries with ID 66 become PAR references.
    if (id == 66) parReferences.add(new TPARValue2(&referenceTime, byte1, byte2, value));
  };
  parseData(event);
  zoliReferences.sort();
  parReferences.sort();
}

// ---------------------------------------------------------------- reference lists of 16

namespace {

// Index of the first value at or after q (n when all are earlier).
template <class V>
size_t firstNotEarlier(const std::vector<V*>& list, const TVerdanixTime& q) {
  // A linear scan; the result splits earlier values from later ones only when the list is sorted
  // by time.
  size_t k = 0;
  while (k < list.size() && list[k]->time < q) ++k;
  return k;
}

// While this is null, makeLists builds TValueReferenceLists.
TReferenceListsFactory listsFactory = nullptr;

// A reference is kept only with a calendar time (a list of them is sorted and searched by
// time); one without is logged and left out.
bool isCalendarReference(const TVerdanixTime& time, const char* list) {
  try {
    // Only whether this throws matters here; the seconds themselves are dropped.
    secondsSince2000(time);
    return true;
  } catch (const kw::Exception& e) {
    kw::logPrint("%s::add -> reference at %s left out: %s\n", list, formatDeviceTime(time).c_str(), e.what());
    return false;
  }
}

// Returned when the measurement's own time cannot be turned into seconds.
constexpr float kNoReference = std::numeric_limits<float>::quiet_NaN();

}  // namespace

void TValueReferenceLists::addZOLI(const TVerdanixTime& time, int id, int tid, int angle, int value) {
  if (!isCalendarReference(time, "TRefList")) return;
  // The constructor takes the time, angle and value; id and tid are set afterwards.
  auto* v = new TZOLIValue(&time, angle, value);
  v->id = id;
  v->tid = tid;
  zoli.add(v);
}

void TValueReferenceLists::addPAR(const TVerdanixTime& time, int id, int tid, int value) {
  if (!isCalendarReference(time, "TParRefList")) return;
  par.add(new TPARValue2(&time, id, tid, value));
}

void TValueReferenceLists::sort() {
  zoli.sort();
  par.sort();
}

// Interpolates linearly in seconds between the references on each side of the query. For example,
// a at 100 s with value 10 and b at 200 s with value 20 give 10 + 10 × 50 / 100 = 15 for a query
// at 150 s. Before the first reference or after the last, that end's value holds.
float TValueReferenceLists::zoliReference(const TVerdanixTime& time, int angle) {
  const auto& list = zoli.atAngle(angle);
  size_t n = list.size();
  if (n == 0) return 1.0f;
  if (n == 1) return static_cast<float>(list[0]->value);
  int sq = 0;
  // The query's seconds are needed only with two or more references; a time that
  // measurementSeconds rejects gets NaN.
  if (!measurementSeconds(time, "TRefList", sq)) return kNoReference;
  size_t k = firstNotEarlier(list, time);
  // k is 0 when the query is at or before the first reference.
  if (k == 0) return static_cast<float>(list[0]->value);
  if (k == n) return static_cast<float>(list[n - 1]->value);
  const TZOLIValue* a = list[k - 1];
  const TZOLIValue* b = list[k];
  long long sa = secondsSince2000(a->time), sb = secondsSince2000(b->time);
  // Two references at the same second would divide by zero, so the earlier one's value is used.
  if (sb == sa) return static_cast<float>(a->value);
  double va = a->value, vb = b->value;
  return static_cast<float>(va + (vb - va) * static_cast<double>(sq - sa) / static_cast<double>(sb - sa));
}

float TValueReferenceLists::parReference(const TVerdanixTime& time) {
  const auto& list = par.values();
  size_t n = list.size();
  if (n == 0) return 1.0f;
  if (n == 1) return static_cast<float>(list[0]->par);
  int seconds = 0;
  // As for ZOLI: a time that cannot be turned into seconds gets NaN, checked only when
  // interpolation is needed.
  if (!measurementSeconds(time, "TParRefList", seconds)) return kNoReference;
  size_t k = firstNotEarlier(list, time);
  if (k == 0) return static_cast<float>(list[0]->par);
  if (k == n) return static_cast<float>(list[n - 1]->par);
  // The operands are single precision (a float seconds count resolves only multiples of 32 s
  // at present-day dates); the formula runs in double and is rounded once, as for the
  // reference datasets, so a measurement at a reference's own time gets its value exactly.
  double va = static_cast<float>(list[k - 1]->par), vb = static_cast<float>(list[k]->par);
  double sa = static_cast<float>(secondsSince2000(list[k - 1]->time));
  double sb = static_cast<float>(secondsSince2000(list[k]->time));
  double sq = static_cast<float>(seconds);
  if (sb == sa) return static_cast<float>(va);  // the counts fell together in single precision
  return static_cast<float>(va + (vb - va) * (sq - sa) / (sb - sa));
}

int TValueReferenceLists::zoliCount(int angle) const {
  auto it = zoli.angles().find(angle);
  // An angle with no references has no list and counts 0.
  return it == zoli.angles().end() ? 0 : static_cast<int>(it->second.size());
}

int TValueReferenceLists::parCount() const { return static_cast<int>(par.values().size()); }

void setReferenceListsFactory(TReferenceListsFactory factory) { listsFactory = factory; }

// ---------------------------------------------------------------- 16

namespace {
std::unique_ptr<TReferenceLists> makeLists() {
  // An installed factory replaces this unit's lists for every record 16 made from then on.
  if (listsFactory) return listsFactory();
  return std::make_unique<TValueReferenceLists>();
}
}  // namespace

// An empty record: its lists start empty and no rebuild runs.
TVerdanixRecord16::TVerdanixRecord16() : references_(makeLists()) {}

TVerdanixRecord16::TVerdanixRecord16(unsigned char* image, int length, const TNTable* table)
    : TVerdanixRecord13(image, length, table), references_(makeLists()) {
  // The qualified call runs record 16's own version of rebuildReferences.
  TVerdanixRecord16::rebuildReferences();
}

void TVerdanixRecord16::load(kw::TStream* stream) {
  TVerdanixRecord13::load(stream);
  // References are not stored; they are gathered again from the loaded image.
  rebuildReferences();
}

bool TVerdanixRecord16::append(kw::TBase* other) {
  bool r = TVerdanixRecord13::append(other);
  // Only a successful append is followed by a rebuild of the references.
  if (r) rebuildReferences();
  return r;
}

void TVerdanixRecord16::resetReferences() {
  // New lists drop every reference gathered so far; rebuildReferences on its own would add to the
  // old lists.
  references_ = makeLists();
  rebuildReferences();
}

void TVerdanixRecord16::rebuildReferences() {
  TVxDataEvent event;
  event.onBegin = [this] { referenceTime = kBeforeAnyTime; };
  event.onTime = [this](const TVerdanixTime* t) { referenceTime = *t; };
  event.onZOLI = [this](int id, int byte1, int byte2, int angle, int value) {
    // byte1 and byte2 become the reference's id and tid.
    if (id == 22) references_->addZOLI(referenceTime, byte1, byte2, angle, value);
  };
  event.onPAR = [this](int id, int byte1, int byte2, int value) {
    if (id == 66) references_->addPAR(referenceTime, byte1, byte2, value);
  };
  parseData(event);
  references_->sort();
}

// ---------------------------------------------------------------- data files

TDataFileRead readDataFile(const std::string& path) {
  TDataFileRead r;
  std::unique_ptr<kw::TFStream> stream;
  try {
    // Any throw from opening is sorted as cannotOpen in the handler below.
    stream = std::make_unique<kw::TFStream>(path, "rb");
  } catch (const std::exception& e) {
    // The system's reason, asked again: the failed open's errno has not lasted.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = fd < 0 ? errno : EISDIR;  // it opens, so it is a folder
    if (fd >= 0) ::close(fd);
    r.fault = TDataFileFault::cannotOpen;
    r.reason = std::strerror(error);
    r.message = e.what();
    return r;
  }
  kw::TRef<kw::TBase> object;
  try {
    // A failure to read the name or to make an object by it is reported as notDataFile.
    const std::string name = kw::readClassName(stream.get());
    object = kw::TRef<kw::TBase>(kw::createObject(name.c_str()));
    // A class that is not a TVxData is rejected the same way, and its object stays in the TRef.
    if (!object->is<TVxData>()) kw::throwError("File does not contain valid data");
  } catch (const std::exception& e) {
    r.fault = TDataFileFault::notDataFile;
    r.message = e.what();
    return r;
  }
  try {
    // A throw anywhere in the body counts as damaged, including a file cut short.
    kw::asStorable(object.get())->load(stream.get());
  } catch (const std::exception& e) {
    r.fault = TDataFileFault::damaged;
    r.message = e.what();
    return r;
  }
  // The pointer is taken before detach gives up the TRef's hold, leaving the caller the single
  // count.
  r.record = object->as<TVxData>();
  object.detach();
  return r;
}

std::string dataFileFaultText(const TDataFileRead& read, const std::string& shownName) {
  const std::string file = "The file \"" + shownName + "\"";
  switch (read.fault) {
    case TDataFileFault::none:
      return {};
    case TDataFileFault::cannotOpen:
      // Without a system reason the sentence simply ends.
      return file + " cannot be opened" + (read.reason.empty() ? "." : ": " + read.reason + ".");
    case TDataFileFault::notDataFile:
      return file + " is not a Verdanix data file.";
    case TDataFileFault::damaged:
      return file + " is damaged or cut short: its measurements cannot be read.";
  }
  // Reached only for a value outside the enum.
  return {};
}

// ---------------------------------------------------------------- registry and conversion

namespace {
template <class T>
kw::TBase* make() {
  return new T();
}
}  // namespace

void registerRecordClasses() {
  // Some names make another class: TSelvaro makes record 10, and TVerdanixRecord10a makes record
  // 11, so a file stored under either name loads as that class.
  kw::registerObject("TVerdanixRecord", &make<TVerdanixRecord>);
  kw::registerObject("TVerdanixRecord10", &make<TVerdanixRecord10>);
  kw::registerObject("TSelvaro", &make<TVerdanixRecord10>);
  kw::registerObject("TVerdanixRecord10a", &make<TVerdanixRecord11>);
  kw::registerObject("TVerdanixRecord11", &make<TVerdanixRecord11>);
  kw::registerObject("TVerdanixRecord12", &make<TVerdanixRecord12>);
  kw::registerObject("TVerdanixRecord13", &make<TVerdanixRecord13>);
  kw::registerObject("TVerdanixRecord14", &make<TVerdanixRecord14>);
  kw::registerObject("TVerdanixRecord15", &make<TVerdanixRecord15>);
  kw::registerObject("TVerdanixRecord16", &make<TVerdanixRecord16>);
}

TVxData* createRecordForFormat(int format, unsigned char* image, int length, const TNTable* table) {
  switch (format) {
    // Formats 10 and 11 take no table.
    case 10: return new TVerdanixRecord10a(image, length);
    case 11: return new TVerdanixRecord11(image, length);
    case 12: return new TVerdanixRecord12(image, length, table);
    case 13: return new TVerdanixRecord13(image, length, table);
    case 14: return new TVerdanixRecord14(image, length, table);
    case 15: return new TVerdanixRecord15(image, length, table);
    case 16: return new TVerdanixRecord16(image, length, table);
    default:
      return nullptr;
  }
}

TVerdanixRecord16* convertToRecord16(TVxData* record) {
  // The record is recognised by its class name, not by a cast.
  if (record->className() == "TVerdanixRecord16") {
    // The extra reference means the caller owns one count in both branches.
    record->addRef();
    return dynamic_cast<TVerdanixRecord16*>(record);
  }
  kw::TRef<TVerdanixRecord16> converted(new TVerdanixRecord16());
  // append takes over the image, descriptions, notes, table and track and then rebuilds the
  // references; its result is not checked.
  converted->append(record);
  // The new record takes the old record's modified flag in place of whatever append set.
  converted->modified = record->modified;
  // detach hands the one count to the caller.
  return converted.detach();
}

}  // namespace verdanix
