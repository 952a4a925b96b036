/*
 * Builds reference readings and keeps them in two owning lists. TRefList groups ZOLI readings by
 * angle in a map of sequences, and TParRefList holds PAR readings in one vector. Both delete every
 * reading they hold when destroyed. Their sort() puts each sequence into time order through
 * sortByTime, which both lists share.
 */
#include "records/kwValueRecords.h"

#include <algorithm>
#include <utility>

namespace verdanix {

TAnyValue::TAnyValue(const TVerdanixTime* time) : time(*time) {}

// The reading is stored twice, as the int value and as the float reference, and it starts marked
// as a reference.
TZOLIValue::TZOLIValue(const TVerdanixTime* time, int angle, int value)
    : TAnyValue(time), reference(static_cast<float>(value)), value(value), isReference(true),
      angle(angle) {}

TPARValue::TPARValue(const TVerdanixTime* time, int value) : TAnyValue(time), par(value) {}

TPARValue2::TPARValue2(const TVerdanixTime* time, int id, int tid, int value)
    : TPARValue(time, value), reference(static_cast<float>(value)), isReference(true), id(id),
      tid(tid) {}

template <class V>
void sortByTime(std::vector<V*>& values) {
  if (values.size() < 2) return;
  std::vector<std::pair<int, V*>> keyed;
  keyed.reserve(values.size());
  for (V* v : values) keyed.emplace_back(secondsSince2000(v->time), v);
  // Only the int key is compared, so readings with equal seconds keep their insertion order: keys
  // 30, 10, 30 become 10, then the first 30, then the second.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < values.size(); ++i) values[i] = keyed[i].second;
}

// The template body exists only here, so sortByTime can be used elsewhere only for these two
// types.
template void sortByTime<TZOLIValue>(std::vector<TZOLIValue*>&);
template void sortByTime<TPARValue2>(std::vector<TPARValue2*>&);

TRefList::~TRefList() {
  for (auto& [angle, sequence] : angles_)
    for (TZOLIValue* v : sequence) delete v;
}

void TRefList::add(TZOLIValue* value) { atAngle(value->angle).push_back(value); }

TRefList::Sequence& TRefList::atAngle(int angle) { return angles_[angle]; }

void TRefList::sort() {
  for (auto& [angle, sequence] : angles_) sortByTime(sequence);
}

TParRefList::~TParRefList() {
  for (TPARValue2* v : values_) delete v;
}

void TParRefList::add(TPARValue2* value) { values_.push_back(value); }

void TParRefList::sort() { sortByTime(values_); }

}  // namespace verdanix
