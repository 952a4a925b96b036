// The note of a measurement, kept in its record.
#include "records/kwRecords.h"
#include "items/kwTavoData.h"

namespace verdanix {

TDescription::TDescription(kw::TBase* record, int index)
    : record(record ? record->as<TVerdanixRecord16>() : nullptr), index(index) {
  if (!record) kw::throwError("TBase::as() -> %s", "null");
}

std::string TDescription::getText() const { return record->description(index); }

void TDescription::setText(const std::string& text) { record->setDescription(index, text); }

}  // namespace verdanix
