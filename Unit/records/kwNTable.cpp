/*
 * Keeps the calibration entries in a map keyed by id, so saving, copying and iterating all go in
 * ascending id order. add is the insertion path that refuses id 0, since save ends the table with
 * a zero byte. load writes straight into the map after reading a nonzero id. copy merges through
 * add, and assign clears before copying unless the source is the table itself.
 */
#include "records/kwNTable.h"

#include "core/kwUtils.h"

namespace verdanix {

TNTable::~TNTable() = default;

void TNTable::add(const DATA& entry) {
  if (entry.ID == 0) kw::throwError("TNTable::add -> id 0 is reserved");
  items_[entry.ID] = entry;
}

TNTable::DATA TNTable::get(unsigned char id) const {
  auto it = items_.find(id);
  if (it == items_.end()) kw::throwError("Unknown id for N-Table");
  return it->second;
}

void TNTable::copy(const TNTable& other) {
  // A table copied onto itself already holds every entry, so nothing is done.
  if (&other == this) return;
  for (const auto& [id, entry] : other.items_) add(entry);
}

void TNTable::assign(kw::TBase* source) {
  if (source == this) return;  // clearing first would lose the very entries to copy
  clear();
  if (!source) return;
  auto* other = dynamic_cast<TNTable*>(source);
  if (!other) kw::throwError("TNTable::assign -> expected TNTable got %s", source->className().c_str());
  copy(*other);
}

void TNTable::save(kw::TStream* stream) {
  for (const auto& [id, e] : items_) {
    *stream << id << e.PlantName << e.PartName << e.ResultName << e.SourceName << e.Version
            << e.DataType;
    for (float k : e.Koef) *stream << k;
  }
  *stream << static_cast<unsigned char>(0);
}

void TNTable::load(kw::TStream* stream) {
  clear();
  for (;;) {
    if (stream->eof()) {
      kw::logPrint("TNTable::load -> table ends without its end marker after %d entries\n", count());
      return;
    }
    unsigned char id = 0;
    *stream >> id;
    // Zero is the end marker save writes; a missing marker at end of stream is logged above, not
    // thrown.
    if (id == 0) return;
    DATA e;
    e.ID = id;
    *stream >> e.PlantName >> e.PartName >> e.ResultName >> e.SourceName >> e.Version >> e.DataType;
    for (float& k : e.Koef) *stream >> k;
    // A later entry with a duplicate id replaces the earlier one.
    items_[id] = e;
  }
}

}  // namespace verdanix
